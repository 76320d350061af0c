// SPDX-License-Identifier: GPL-3.0-or-later
// The menu bar: title geometry and drawing, Alt+letter and mouse triggering, and trackbar's
// results from the keyboard and the mouse, with the screen put back each time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/menubar.h"
#include "gui/pulldown.h"
#include "platform/font.h"
#include "platform/graphics.h"
#include "platform/runtime.h"
#include "platform/script.h"
#include "tests/gui/menu_fixture.h"

namespace {

using namespace menus;

class Menubar : public MenuScreen {
protected:
    pulldown pd;
    menubar mb;

    void SetUp() override
    {
        MenuScreen::SetUp();
        make_remote(pd);
        make_bar(mb, pd);
    }

    // Alt+R as the main loop sees it.
    void open_by_keyboard()
    {
        alt_key(SCAN_R);
        ASSERT_EQ(mb.triggered(), 1);
        ASSERT_EQ(mb.selected, 0);
    }
    // A left press on the title as the main loop sees it; the button stays down.
    void press_title()
    {
        move(30, 5);
        press();
        hold();
        ASSERT_EQ(mb.triggered(), 1);
    }

    // What must hold after every trackbar: nothing left open, the title plain, the bar as drawn.
    void expect_closed(const std::vector<uint8_t>& before)
    {
        EXPECT_EQ(pd.is_shown(), 0);
        EXPECT_EQ(pd.saved_image, nullptr);
        EXPECT_EQ(mb.titles[0]->is_highlighted(), 0);
        EXPECT_EQ(mb.selected, 0);
        EXPECT_TRUE(screen() == before);
    }
};

// The glyph of c drawn at (x, y) in colour `ink` over anything else.
::testing::AssertionResult glyph_at(unsigned char c, int x, int y, int ink)
{
    const uint8_t* rows = font::glyph(c);
    for (int r = 0; r < 8; ++r)
        for (int b = 0; b < 8; ++b)
            if (((rows[r] >> (7 - b)) & 1) != (fb::at(x + b, y + r) == ink))
                return ::testing::AssertionFailure() << "pixel " << x + b << "," << y + r;
    return ::testing::AssertionSuccess();
}

TEST_F(Menubar, RemoteTitleGeometry)
{
    EXPECT_EQ(mb.count, 1);
    EXPECT_EQ(mb.hotkeys[0], 'R');
    EXPECT_EQ(mb.titles[0]->Getx(), 10);
    EXPECT_EQ(mb.titles[0]->Gety(), 0);
    EXPECT_EQ(mb.titles[0]->width, 58);
    EXPECT_STREQ(mb.titles[0]->get_text(), "Remote");

    // Flat and highlighted, the title is a blue block on columns 10 to 68, rows 0 to 12.
    menubar flat;
    flat.init(BLACK, WHITE, YELLOW, BLUE);
    flat.set_title(0, "&Remote", &pd);
    flat.display();
    flat.titles[0]->display(YELLOW, BLUE, 1);
    EXPECT_EQ(fb::count(BLUE, 10, 0, 68, 12) + fb::count(YELLOW, 10, 0, 68, 12), 59 * 13);
    EXPECT_TRUE(fb::all(WHITE, 0, 0, 9, 12));
    EXPECT_TRUE(fb::all(WHITE, 69, 0, 639, 12));
    EXPECT_TRUE(fb::all(BLACK, 0, 13, 639, 13));
    EXPECT_TRUE(glyph_at('R', 15, 2, YELLOW));   // the text starts at column 15
    EXPECT_TRUE(glyph_at('e', 23, 2, YELLOW));
    EXPECT_EQ(fb::row(10, 13, 23), "1EEEEEEEEE1");   // 'R' underlined from 14 to 22
    EXPECT_TRUE(fb::all(BLUE, 10, 11, 68, 12));
}

TEST_F(Menubar, ThreeDBarAndTitle)
{
    mb.display();
    EXPECT_EQ(fb::count(LIGHTGRAY, 0, 0, 639, 12) + fb::count(BLACK, 14, 2, 62, 10), 640 * 13);
    EXPECT_TRUE(fb::all(BLACK, 0, 13, 639, 13));
    EXPECT_TRUE(glyph_at('R', 15, 2, BLACK));
    EXPECT_EQ(fb::row(10, 13, 23), "7000000000" "7");
    EXPECT_EQ(fb::row(11, 10, 68), std::string(59, '7'));

    mb.titles[0]->display(YELLOW, BLUE, 1);   // highlighted: the raised edge, text at 13
    EXPECT_EQ(fb::row(0, 10, 68), std::string(58, 'F') + "7");
    EXPECT_EQ(fb::column(68, 0, 12), "7" + std::string(12, '8'));
    EXPECT_EQ(fb::row(12, 10, 68), "7" + std::string(58, '8'));
    EXPECT_TRUE(glyph_at('R', 13, 2, BLACK));
    EXPECT_EQ(fb::row(10, 11, 21), "7000000000" "7");
}

TEST_F(Menubar, TitlesFollowOneAnother)
{
    pulldown second;
    make_remote(second);
    mb.set_title(1, "&Help", &second);
    mb.set_title(2, "Plain", &second);   // no '&': no hot-key entry
    mb.set_title(3, "&Tools", &second);
    EXPECT_EQ(mb.titles[1]->Getx(), 10 + 48 + 15);
    EXPECT_EQ(mb.titles[2]->Getx(), 10 + 48 + 15 + 32 + 15);
    EXPECT_EQ(mb.titles[3]->Getx(), 10 + 48 + 15 + 32 + 15 + 40 + 15);
    EXPECT_EQ(std::string(mb.hotkeys, 4), std::string("RH\0T", 4));

    alt_key(0x14);   // Alt+T names title 3, not the one after the title without a hot key
    EXPECT_EQ(mb.kb_triggered(), 1);
    EXPECT_EQ(mb.selected, 3);
}

TEST_F(Menubar, MakeThreeDReachesEveryOptionSlot)
{
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(pd.options[i].three_d, 1) << i;
    EXPECT_EQ(mb.titles[0]->three_d, 1);
    EXPECT_EQ(mb.three_d, 1);
}

TEST_F(Menubar, KeyboardTriggers)
{
    input::key('r', 0x13);    // without Alt a key is left for the main loop
    ASSERT_EQ(kbhit(), 1);
    EXPECT_EQ(mb.kb_triggered(), 0);
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(getch(), 'r');

    open_by_keyboard();
    EXPECT_EQ(kbhit(), 0);

    input::modifiers(0x08);   // Alt alone, let go
    input::modifiers(0);
    EXPECT_EQ(mb.triggered(), 0);

    alt_key(SCAN_Q);          // no title's letter: consumed
    EXPECT_EQ(mb.triggered(), 0);
    EXPECT_EQ(kbhit(), 0);

    input::modifiers(0x08);   // a plain key typed with Alt: every waiting key goes
    input::key('r', 0x13);
    input::key('q', 0x10);
    input::modifiers(0);
    EXPECT_EQ(mb.kb_triggered(), 0);
    EXPECT_EQ(kbhit(), 0);
}

struct Press {
    int x, y, mask;
    int triggered;
};

TEST_F(Menubar, MouseTriggers)
{
    mb.display();
    const Press cases[] = {
        {10, 0, 1, 1}, {68, 12, 1, 1}, {30, 5, 1, 1},
        {9, 5, 1, 0}, {69, 5, 1, 0}, {200, 5, 1, 0}, {30, 13, 1, 0},
        {30, 5, 0, 0}, {30, 5, 3, 0}, {30, 5, 2, 0},
    };
    for (const Press& c : cases) {
        input::motion(c.x, c.y);
        input::buttons(c.mask);
        EXPECT_EQ(mb.mouse_triggered(), c.triggered) << c.x << "," << c.y << " buttons " << c.mask;
        EXPECT_EQ(mb.hit(), c.x >= 10 && c.x <= 68 && c.y <= 12) << c.x << "," << c.y;
    }
}

struct KeyRun {
    const char* name;
    std::vector<int> keys;   // ASCII, -scan, or TAP
    int result;
};

// A pause: the keys after it are typed once the program waits for input (a script), as a
// person's would be. trackbar discards keys typed ahead of a reopened menu.
constexpr int TAP = 1000;

// The script's name of a key of a KeyRun.
std::string key_name(int k)
{
    switch (k) {
    case 27: return "Esc";
    case 13: return "Enter";
    case -DOWN: return "Down";
    case -LEFT: return "Left";
    case -RIGHT: return "Right";
    default: return std::string(1, char(k));
    }
}

TEST_F(Menubar, TrackbarFromTheKeyboard)
{
    const KeyRun cases[] = {
        {"Esc", {27}, 255},
        {"Enter", {13}, 22},
        {"Down Enter", {-DOWN, 13}, 23},
        {"hot key", {'s'}, 24},
        {"Exit's hot key", {'x'}, 4},
        {"a divider's '-'", {'-'}, 255},
        {"Right reopens the same menu", {-RIGHT, TAP, 27}, 255},
        {"Left reopens it at its first option", {-DOWN, -LEFT, TAP, 13}, 22},
        {"Right then a choice", {-RIGHT, TAP, -DOWN, -DOWN, 13}, 24},
        {"Right, Left, Right", {-RIGHT, TAP, -LEFT, TAP, -RIGHT, TAP, 'd'}, 25},
    };
    mb.display();
    const std::vector<uint8_t> before = screen();
    for (const KeyRun& c : cases) {
        SCOPED_TRACE(c.name);
        open_by_keyboard();
        std::string after_pause;
        bool paused = false;
        for (int k : c.keys) {
            if (k == TAP)
                paused = true;
            else if (paused)
                after_pause += "key " + key_name(k) + "\n";
            else
                input::key(k < 0 ? 0 : uint8_t(k), k < 0 ? uint8_t(-k) : 0);
        }
        std::string error;
        ASSERT_TRUE(script::load_text(after_pause, &error)) << error;
        EXPECT_EQ(mb.trackbar(), c.result);
        EXPECT_TRUE(script::done());
        script::unload();
        expect_closed(before);
        EXPECT_EQ(pd.is_part_of_menubar(), 1);
        EXPECT_EQ(pd.Getx(), 10);
        EXPECT_EQ(pd.Gety(), 13);
        input::reset();
    }
}

TEST_F(Menubar, AltInAKeyboardMenuCancels)
{
    mb.display();
    const std::vector<uint8_t> before = screen();
    open_by_keyboard();
    input::modifiers(0x08);
    input::modifiers(0);
    EXPECT_EQ(mb.trackbar(), 255);
    expect_closed(before);
}

TEST_F(Menubar, TrackbarWithTheMouse)
{
    mb.display();
    const std::vector<uint8_t> before = screen();
    const int x = 40;

    struct Step { int x, y; bool down; };
    struct Run {
        const char* name;
        std::vector<Step> steps;   // after the press on the title at (30, 5)
        int result;
    };
    const int setting = remote_row_mid(3), shell = remote_row_mid(5);
    const Run cases[] = {
        {"drag to Setting, release", {{x, 30, true}, {x, setting, true}, {x, setting, false}}, 24},
        {"drag along to DOS Shell", {{x, 20, true}, {x, setting, true}, {x, shell, true}, {x, shell, false}}, 25},
        {"drag to a divider, release", {{x, remote_row_mid(2), true}, {x, remote_row_mid(2), false}}, 127},
        {"drag off the menu, release", {{300, 300, true}, {300, 300, false}}, 255},
        {"release on the title, click outside the menu",
         {{30, 5, false}, {300, 300, true}, {300, 300, false}}, 127},
        {"release on the title, click beside it on the bar",
         {{30, 5, false}, {200, 5, true}, {200, 5, false}}, 0},
        {"release on the title, click it again: still open",
         {{30, 5, false}, {30, 6, true}, {30, 6, false}, {x, setting, true}, {x, setting, false}}, 24},
        {"drag through the menu back to the title, then choose",
         {{x, setting, true}, {30, 5, true}, {30, 5, false}, {x, shell, true}, {x, shell, false}}, 25},
        {"release on the title, press in the menu and slide off it",
         {{30, 5, false}, {x, setting, true}, {300, 300, true}, {300, 300, false}}, 127},
    };
    for (const Run& c : cases) {
        SCOPED_TRACE(c.name);
        press_title();
        for (const Step& s : c.steps) {
            move(s.x, s.y);
            if (s.down != (mask == 1)) {
                if (s.down)
                    press();
                else
                    release();
            }
            hold();
        }
        EXPECT_EQ(mb.trackbar(), c.result);
        expect_closed(before);
        input::reset();
        release();
        pointer(600, 470);
    }
}

TEST_F(Menubar, MouseOpenedMenuThenAHotKey)
{
    mb.display();
    const std::vector<uint8_t> before = screen();
    press_title();
    release();   // on the title: the menu stays open for the keyboard
    hold();
    key('x');
    EXPECT_EQ(mb.trackbar(), 4);
    expect_closed(before);
}

TEST_F(Menubar, KeyboardMenuThenTheMouse)
{
    mb.display();
    const std::vector<uint8_t> before = screen();
    struct Run {
        const char* name;
        int x, y;
        int result;
    };
    const Run cases[] = {
        {"a click beside the title on the bar", 200, 5, 0},
        {"a click outside the menu", 300, 300, 255},
        {"a click on Setting", 40, remote_row_mid(3), 24},
    };
    for (const Run& c : cases) {
        SCOPED_TRACE(c.name);
        open_by_keyboard();
        hold(5);   // the menu opens from the keyboard before the hand moves
        click(c.x, c.y);
        EXPECT_EQ(mb.trackbar(), c.result);
        expect_closed(before);
        input::reset();
        pointer(600, 470);
    }
}

TEST_F(Menubar, OpenRemoteMenuGolden)
{
    // The screen trackbar shows after Alt+R: blue desktop, the bar, the highlighted title and
    // the menu with its first option highlighted.
    setfillstyle(SOLID_FILL, BLUE);
    bar(0, 0, getmaxx(), getmaxy());
    mb.display();
    mb.titles[0]->display(YELLOW, BLUE, 1);
    pd.adjust_pos_to_menubar(mb.titles[0]->Getx());
    pd.display();
    pd.options[0].display(YELLOW, BLUE, 1);
    EXPECT_TRUE(fb::matches_golden("tests/gui/golden/menubar_remote_open.png"));

    // And Exit highlighted in its own colours, as the keys Up or 'x' would leave it.
    pd.options[0].display(BLACK, WHITE, 0);
    pd.options[7].display(YELLOW, BLUE, 1);
    EXPECT_TRUE(fb::all(RED, 11, 80, 93, 81));
    EXPECT_EQ(fb::count(YELLOW, 11, 80, 93, 92) + fb::count(RED, 11, 80, 93, 92), 83 * 13);
    pd.hide();
}

}  // namespace
