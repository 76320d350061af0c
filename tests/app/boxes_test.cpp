// SPDX-License-Identifier: GPL-3.0-or-later
// The seven message boxes in-process: which keys close them, what they answer, that they put
// back the screen under them pixel for pixel, and how they share the poll countdown.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/ACTION.h"
#include "app/status.h"
#include "gui/mouse.h"
#include "platform/display.h"
#include "platform/graphics.h"
#include "platform/input.h"
#include "platform/runtime.h"
#include "serial/SERIAL.h"
#include "tests/support/framebuffer.h"

#include "tests/support/main_module_stubs.h"

namespace {

std::vector<uint8_t> screen()
{
    const uint8_t* p = display::pixels();
    return std::vector<uint8_t>(p, p + display::width() * display::height());
}

// Every pixel unlike its neighbours, so that a misplaced restore shows.
void busy_background()
{
    for (int y = 0; y < display::height(); ++y)
        for (int x = 0; x < display::width(); ++x) putpixel(x, y, (x * 7 + y * 3 + x / 5) % 16);
}

void keys(const std::string& text)
{
    for (char c : text) input::key(uint8_t(c), 0);
}

void drain_keys()
{
    while (kbhit()) getch();
}

class Boxes : public fb::Screen {
protected:
    void SetUp() override
    {
        fb::Screen::SetUp();
        input::motion(600, 470);
        timer_count = 1000000;
        busy_background();
    }
};

struct SpaceBox {
    const char* name;
    void (*box)();
};
const SpaceBox space_boxes[] = {
    {"Out_Of_Range", Out_Of_Range},
    {"Invalid_Input", Invalid_Input},
    {"Empty_Input", Empty_Input},
    {"Error_Message", Error_Message},
};

struct YesNoBox {
    const char* name;
    int16_t (*box)();
};
const YesNoBox yes_no_boxes[] = {
    {"Prompt_Save_Prog", Prompt_Save_Prog},
    {"Prompt_Save_Preset", Prompt_Save_Preset},
    {"Overwrite_File", Overwrite_File},
};

TEST_F(Boxes, OnlySpaceClosesAnInformationBoxAndTheScreenComesBack)
{
    for (const SpaceBox& b : space_boxes) {
        auto before = screen();
        // Enter, Esc, Y, N, an extended key (two codes) and a stray click do not close it.
        keys("\r\x1bYNyn");
        input::key(0, 72);
        input::buttons(1);
        input::buttons(0);
        keys(" Q");
        b.box();
        EXPECT_EQ(screen(), before) << b.name << " left something on the screen";
        // It read up to its Space and no further.
        ASSERT_TRUE(kbhit()) << b.name;
        EXPECT_EQ(getch(), 'Q') << b.name;
        drain_keys();
    }
}

TEST_F(Boxes, YesNoBoxesAnswerOnlyToYAndN)
{
    struct Case {
        std::string keys;
        int16_t answer;
    } cases[] = {{" \r\x1bqY", 1}, {"y", 1}, {"  N", 0}, {"\x1bn", 0}};
    for (const YesNoBox& b : yes_no_boxes) {
        for (const Case& c : cases) {
            auto before = screen();
            keys(c.keys + "Z");
            EXPECT_EQ(b.box(), c.answer) << b.name << " keys \"" << c.keys << "\"";
            EXPECT_EQ(screen(), before) << b.name << " left something on the screen";
            ASSERT_TRUE(kbhit()) << b.name;
            EXPECT_EQ(getch(), 'Z') << b.name << " read past its answer";
            drain_keys();
        }
    }
}

TEST_F(Boxes, TheClosingPassPollsOnlyInInformationBoxes)
{
    // The countdown runs out in the first pass: an information box still polls in the pass it
    // closes in and reloads the dialogs' count; a yes/no box returns before its poll.
    timer_count = 1;
    keys(" ");
    Out_Of_Range();
    EXPECT_EQ(timer_count, 10000);

    timer_count = 1;
    keys("y");
    EXPECT_EQ(Prompt_Save_Prog(), 1);
    EXPECT_EQ(timer_count, 1);

    // Passes before the answer count the shared countdown down; nothing reloads it early.
    timer_count = 5000;
    keys("\r\r\rn");
    EXPECT_EQ(Overwrite_File(), 0);
    EXPECT_LT(timer_count, 5000);
    EXPECT_GT(timer_count, 0);
}

TEST_F(Boxes, ABoxOverADialogPutsTheDialogBack)
{
    // A dialog-like frame with text under the box: all of it must come back.
    setfillstyle(SOLID_FILL, 7);
    bar(100, 150, 540, 330);
    setcolor(0);
    settextjustify(LEFT_TEXT, TOP_TEXT);
    outtextxy(110, 222, "under the box: 0123456789 ABCDEFGHIJKLMNOP");
    auto before = screen();
    keys(" ");
    Invalid_Input();
    EXPECT_EQ(screen(), before);
    keys("N");
    EXPECT_EQ(Prompt_Save_Preset(), 0);
    EXPECT_EQ(screen(), before);
}

} // namespace
