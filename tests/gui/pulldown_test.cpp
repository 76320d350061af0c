// SPDX-License-Identifier: GPL-3.0-or-later
// Pull-down menus: the Remote menu's geometry, frame, shadow and saved area, placement, and
// the selection loop by keys, hot keys and the mouse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/pulldown.h"
#include "platform/graphics.h"
#include "tests/gui/menu_fixture.h"

namespace {

using namespace menus;

class Pulldown : public MenuScreen {};

TEST_F(Pulldown, RemoteMenuUnderItsTitle)
{
    pulldown pd;
    make_remote(pd);
    EXPECT_EQ(std::string(pd.hotkeys, 8), "PP-S-D-X");
    EXPECT_EQ(pd.hotkeys[8], 0);
    pd.adjust_pos_to_menubar(10);
    EXPECT_EQ(pd.is_part_of_menubar(), 1);
    EXPECT_EQ(pd.count, 8);
    EXPECT_EQ(pd.width, 82);
    EXPECT_EQ(pd.height, 78);
    EXPECT_EQ(pd.Getx(), 10);
    EXPECT_EQ(pd.Gety(), 13);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pd.options[i].Getx(), 11);
        EXPECT_EQ(pd.options[i].Gety(), REMOTE_ROWS[i]);
        EXPECT_EQ(pd.options[i].width, 82);
    }
}

TEST_F(Pulldown, FrameShadowAndSavedArea)
{
    pulldown pd;
    make_remote(pd);
    pd.adjust_pos_to_menubar(10);
    const std::vector<uint8_t> before = screen();
    pd.display();
    EXPECT_EQ(pd.is_shown(), 1);
    ASSERT_NE(pd.saved_image, nullptr);
    EXPECT_EQ(pd.image_size, imagesize(10, 13, 95, 94));

    EXPECT_TRUE(fb::all(BLACK, 10, 13, 94, 13));
    EXPECT_TRUE(fb::all(BLACK, 10, 93, 94, 93));
    EXPECT_TRUE(fb::all(BLACK, 10, 13, 10, 93));
    EXPECT_TRUE(fb::all(BLACK, 94, 13, 94, 93));
    EXPECT_TRUE(fb::all(BLACK, 13, 94, 95, 94));   // shadow below, from x+3
    EXPECT_TRUE(fb::all(BLACK, 95, 16, 95, 94));   // shadow at the right, from y+3
    // The corners the shadow leaves out and everything outside the saved area are untouched.
    const auto untouched = [&](int x, int y) { return fb::at(x, y) == before[y * 640 + x]; };
    for (int x = 10; x <= 12; ++x)
        EXPECT_TRUE(untouched(x, 94)) << x;
    for (int y = 13; y <= 15; ++y)
        EXPECT_TRUE(untouched(95, y)) << y;
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) {
            if (x < 10 || x > 95 || y < 13 || y > 94) {
                ASSERT_TRUE(untouched(x, y)) << x << "," << y;
            }
        }
    }

    // Options fill the inside in the flat look: white faces, and the dividers' middle rows are
    // lines in the menu's foreground.
    EXPECT_TRUE(fb::all(WHITE, 11, 14, 93, 14));
    EXPECT_TRUE(fb::all(BLACK, 11, 41, 93, 41));   // divider at 38, line at +3

    pd.hide();
    EXPECT_EQ(pd.is_shown(), 0);
    EXPECT_EQ(pd.saved_image, nullptr);   // a closed menu holds no image
    EXPECT_TRUE(screen() == before);
    pd.hide();                            // hiding a hidden menu draws nothing
    EXPECT_TRUE(screen() == before);
}

TEST_F(Pulldown, DisplayWhileShownDrawsNothingAndKeepsTheFirstCopy)
{
    pulldown pd;
    make_remote(pd);
    pd.position(200, 200);
    const std::vector<uint8_t> before = screen();
    pd.display();
    putpixel(230, 220, MAGENTA);
    pd.display();
    EXPECT_EQ(fb::at(230, 220), MAGENTA);
    pd.hide();
    EXPECT_TRUE(screen() == before);
}

struct Place {
    int x, y;         // asked
    int px, py;       // placed
};

TEST_F(Pulldown, FreeStandingPositionStaysOnScreen)
{
    // The Remote menu: 82 wide, 78 high inside, so the frame is 86 x 82 with its shadow.
    const Place cases[] = {
        {0, 0, 0, 0},
        {100, 50, 100, 50},
        {553, 397, 553, 397},        // x + width = 635, y + height = 475: still fits
        {554, 100, 554 - 86, 100},   // one more moves it to the left of the point
        {100, 398, 100, 398 - 82},   // and above it
        {600, 460, 514, 378},
        {60, 100, 60, 100},
    };
    for (const Place& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        pulldown pd;
        make_remote(pd);
        pd.position(c.x, c.y);
        EXPECT_EQ(pd.Getx(), c.px);
        EXPECT_EQ(pd.Gety(), c.py);
        EXPECT_EQ(pd.is_part_of_menubar(), 0);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(pd.options[i].Getx(), c.px + 1);
            EXPECT_EQ(pd.options[i].Gety(), c.py + REMOTE_ROWS[i] - 13);
        }
    }
}

TEST_F(Pulldown, FreeStandingInTheNarrowModeStopsAtColumnOne)
{
    fb::start("256");
    ASSERT_EQ(getmaxx(), 319);
    pulldown wide;
    wide.init(BLACK, WHITE, YELLOW, BLUE, 0, 0);
    wide.set_option(0, std::string(29, 'w').c_str(), 1);
    wide.position(200, 5);   // 242 wide: moved left by 247, past the edge
    EXPECT_EQ(wide.Getx(), 1);
    pulldown narrow;
    make_remote(narrow);
    narrow.position(240, 5);   // 240 + 82 > 315: moved left by 82 + 5
    EXPECT_EQ(narrow.Getx(), 240 - 87);
    narrow.adjust_pos_to_menubar(240);
    EXPECT_EQ(narrow.Getx(), 319 - 82 - 5);
}

TEST_F(Pulldown, UnderATitleNearTheRightEdge)
{
    pulldown pd;
    make_remote(pd);
    pd.adjust_pos_to_menubar(600);
    EXPECT_EQ(pd.Getx(), 639 - 82 - 4);
    EXPECT_EQ(pd.Gety(), 13);
    EXPECT_EQ(pd.options[3].Getx(), 639 - 82 - 4 + 1);
}

struct Keys {
    const char* name;
    std::vector<int> keys;   // ASCII, or -scan for an extended key
    int result;
};

void queue(const std::vector<int>& keys)
{
    for (int k : keys) {
        input::key(k < 0 ? 0 : uint8_t(k), k < 0 ? uint8_t(-k) : 0);
    }
}

TEST_F(Pulldown, KeysOfAFreeStandingMenu)
{
    const int U = -UP, D = -DOWN;
    const Keys cases[] = {
        {"Enter at once", {13}, 22},
        {"Down", {D, 13}, 23},
        {"Down skips the divider", {D, D, 13}, 24},
        {"Down three", {D, D, D, 13}, 25},
        {"Down to the last", {D, D, D, D, 13}, 4},
        {"Down wraps to the first", {D, D, D, D, D, 13}, 22},
        {"Up wraps to the last", {U, 13}, 4},
        {"Up twice", {U, U, 13}, 25},
        {"Up and down", {U, U, D, 13}, 4},
        {"Up all round", {U, U, U, U, U, 13}, 22},
        {"Esc", {27}, 127},
        {"Esc after moving", {D, D, 27}, 127},
        {"p: the first P wins", {'p'}, 22},
        {"P", {'P'}, 22},
        {"s", {'s'}, 24},
        {"d", {'d'}, 25},
        {"x", {'x'}, 4},
        {"divider's '-' cancels", {'-'}, 127},
        {"Left and Right mean nothing", {-LEFT, -RIGHT, D, 13}, 23},
        {"other extended keys too", {-71, -79, 13}, 22},
    };
    for (const Keys& c : cases) {
        SCOPED_TRACE(c.name);
        pulldown pd;
        make_remote(pd);
        pd.position(100, 100);
        const std::vector<uint8_t> before = screen();
        queue(c.keys);
        EXPECT_EQ(pd.trackmenu(), c.result);
        EXPECT_EQ(pd.is_shown(), 0);
        EXPECT_TRUE(screen() == before);
        input::reset();
    }
}

TEST_F(Pulldown, UnderABarHotKeysAndArrowsLeaveItOpen)
{
    const Keys cases[] = {
        {"hot key", {'s'}, 24},
        {"hot key of a divider", {'-'}, 127},
        {"Left", {-LEFT}, 75},
        {"Right", {-DOWN, -RIGHT}, 77},
    };
    for (const Keys& c : cases) {
        SCOPED_TRACE(c.name);
        pulldown pd;
        make_remote(pd);
        pd.adjust_pos_to_menubar(10);
        const std::vector<uint8_t> before = screen();
        queue(c.keys);
        EXPECT_EQ(pd.trackmenu(), c.result);
        EXPECT_EQ(pd.is_shown(), 1);
        pd.hide();
        EXPECT_TRUE(screen() == before);
    }
}

TEST_F(Pulldown, AltHeldCancelsWithoutHiding)
{
    pulldown pd;
    make_remote(pd);
    pd.position(100, 100);
    input::modifiers(0x08);
    EXPECT_EQ(pd.trackmenu(), 127);
    EXPECT_EQ(pd.is_shown(), 1);
    pd.hide();
}

TEST_F(Pulldown, EnterAtOnceReturnsOptionZeroWhateverItIs)
{
    pulldown pd;
    pd.init(BLACK, WHITE, YELLOW, BLUE, 50, 50);
    pd.set_option(0, "-", 41);
    pd.set_option(1, "Alpha", 42);
    key(13);
    EXPECT_EQ(pd.trackmenu(), 41);

    pulldown off;
    off.init(BLACK, WHITE, YELLOW, BLUE, 50, 50);
    off.set_option(0, "Alpha", 43);
    off.set_option(1, "Beta", 44);
    off.options[0].unable(DARKGRAY, WHITE);
    key(13);
    EXPECT_EQ(off.trackmenu(), 43);
    ext(DOWN);                 // disabled options are skipped: Down from 0 reaches Beta,
    ext(DOWN);                 // and Beta again after wrapping past Alpha
    key(13);
    EXPECT_EQ(off.trackmenu(), 44);
    key('a');                  // the hot key of a disabled option cancels
    EXPECT_EQ(off.trackmenu(), 127);
}

TEST_F(Pulldown, UpAndDownDoNothingWithoutSelectableOptions)
{
    pulldown pd;
    pd.init(BLACK, WHITE, YELLOW, BLUE, 50, 50);
    pd.set_option(0, "-", 1);
    pd.set_option(1, "Gone", 2);
    pd.set_option(2, "-", 3);
    pd.options[1].unable(DARKGRAY, WHITE);
    const std::vector<uint8_t> before = screen();
    ext(UP);
    ext(DOWN);
    ext(DOWN);
    key(13);
    EXPECT_EQ(pd.trackmenu(), 1);   // still on option 0
    EXPECT_TRUE(screen() == before);
}

struct Drag {
    const char* name;
    std::vector<std::pair<int, int>> path;   // pressed at the first point, released at the last
    int result;
};

TEST_F(Pulldown, MouseDragAndRelease)
{
    // The Remote menu at (100, 100): options at column 101 to 183, rows 101, 113, 125 (divider),
    // 131, 143 (divider), 149, 161 (divider), 167; the frame ends at row 180, column 184.
    const auto row = [](int i) { return remote_row_mid(i) - 13 + 100; };
    const Drag cases[] = {
        {"click on Setting", {{140, row(3)}}, 24},
        {"click on Exit", {{102, row(7)}}, 4},
        {"from Pre-set down to DOS Shell", {{140, row(0)}, {140, row(1)}, {140, row(3)}, {140, row(5)}}, 25},
        {"up again to Program", {{140, row(5)}, {140, row(3)}, {140, row(1)}}, 23},
        {"release on a divider", {{140, row(0)}, {140, row(2)}}, 127},
        {"release outside the frame", {{140, row(3)}, {300, 300}}, 127},
        {"release on the frame", {{140, row(3)}, {100, row(3)}}, 127},
        {"release on the shadow", {{140, row(3)}, {140, 181}}, 127},
        {"press outside, release on an option", {{300, 300}, {140, row(3)}}, 24},
    };
    for (const Drag& c : cases) {
        SCOPED_TRACE(c.name);
        pulldown pd;
        make_remote(pd);
        pd.position(100, 100);
        const std::vector<uint8_t> before = screen();
        drag(c.path);
        EXPECT_EQ(pd.trackmenu(), c.result);
        EXPECT_EQ(pd.is_shown(), 0);
        EXPECT_TRUE(screen() == before);
        input::reset();
        pointer(600, 470);
    }
}

TEST_F(Pulldown, ReleaseOnADisabledOptionCancels)
{
    pulldown pd;
    make_remote(pd);
    pd.position(100, 100);
    pd.options[3].unable(DARKGRAY, WHITE);
    click(140, 131 + 3);   // within its hit rows, the top seven
    EXPECT_EQ(pd.trackmenu(), 127);
}

TEST_F(Pulldown, SlidingUnhighlightsEachOptionOnLeaving)
{
    // Under a bar, a slide that ends on the bar row returns with the menu still shown: every
    // option passed over is plain again, as if the menu had just been drawn.
    pulldown pd;
    make_remote(pd);
    pd.adjust_pos_to_menubar(10);
    const std::vector<uint8_t> before = screen();
    pd.display();
    const std::vector<uint8_t> plain = screen();
    pd.hide();
    drag({{40, remote_row_mid(0)}, {40, remote_row_mid(1)}, {40, remote_row_mid(3)},
          {40, remote_row_mid(5)}, {40, remote_row_mid(7)}, {40, 5}});
    EXPECT_EQ(pd.trackmenu(), 254);
    EXPECT_EQ(pd.is_shown(), 1);
    EXPECT_TRUE(screen() == plain);
    pd.hide();
    EXPECT_TRUE(screen() == before);
}

TEST_F(Pulldown, PressOnTheBarRowUnderABar)
{
    pulldown pd;
    make_remote(pd);
    pd.adjust_pos_to_menubar(10);
    move(200, 12);
    press();
    hold();
    EXPECT_EQ(pd.trackmenu(), 254);
    EXPECT_EQ(pd.is_shown(), 1);
    pd.hide();

    // A free-standing menu knows no bar: the same press is a press outside the options.
    pulldown alone;
    make_remote(alone);
    alone.position(10, 13);
    release();
    EXPECT_EQ(alone.trackmenu(), 127);
    EXPECT_EQ(alone.is_shown(), 0);
}

}  // namespace
