// SPDX-License-Identifier: GPL-3.0-or-later
// Screen modes: what a mode switch leaves behind (size, black screen, the mouse cursor hidden
// and disarmed) and the whole-screen fill with the cursor shown again.
#include "gui/mouse.h"
#include "gui/screen.h"
#include "platform/mousedrv.h"
#include "platform/graphics.h"
#include "platform/input.h"
#include "platform/options.h"

#include "tests/support/framebuffer.h"

#include <gtest/gtest.h>

namespace {

// Builds on the plain gtest fixture, because the tests choose the screen mode themselves.
class Modes : public ::testing::Test {
protected:
    void SetUp() override {
        options::set({"--display=headless"});
        input::reset();
    }
    void TearDown() override {
        // the_mouse outlives the test, so it is disarmed before the graphics close and the next
        // test does not start with an armed cursor.
        the_mouse.unarm();
        closegraph();
        input::reset();
    }
    Screen screen;
};

// The cursor as the driver shows it, and the wrapper's view of it.
::testing::AssertionResult cursor_hidden_and_disarmed() {
    // The driver and the wrapper each keep their own idea of visibility, so one of them still
    // saying shown is enough to fail.
    if (mousedrv::visible() || the_mouse.shown)
        return ::testing::AssertionFailure() << "the cursor is visible";
    if (!the_mouse.disarmed)
        return ::testing::AssertionFailure() << "the mouse wrapper is armed";
    return ::testing::AssertionSuccess();
}

TEST_F(Modes, EachModeSwitchGivesItsSizeAndABlackScreenWithTheCursorHiddenAndDisarmed) {
    // Each entry is a member function pointer with the largest coordinates of its mode, one less
    // than the size. The last entry goes back to the first mode, which checks growing from 320 by
    // 200 to 640 by 480.
    struct Case { const char* name; int (Screen::*to)(); int maxx, maxy; } cases[] = {
        {"VGA_480_16", &Screen::VGA_480_16, 639, 479},
        {"VGA_350_16", &Screen::VGA_350_16, 639, 349},
        {"VGA_200_16", &Screen::VGA_200_16, 639, 199},
        {"VGA_200_256", &Screen::VGA_200_256, 319, 199},
        {"VGA_480_16 again", &Screen::VGA_480_16, 639, 479},
    };
    // Before each switch the screen is painted and the cursor shown, so that the switch
    // itself has to clear, hide and disarm.
    screen.VGA_480_16();
    for (const auto& c : cases) {
        screen.fill(14);
        the_mouse.arm();
        ASSERT_TRUE(mousedrv::visible()) << c.name;
        // Cleared by hand so that the 1 expected below can only come from this switch, not from
        // the one before.
        graphics_initialized = 0;
        EXPECT_EQ((screen.*c.to)(), 1) << c.name;
        EXPECT_EQ(graphics_initialized, 1) << c.name;
        EXPECT_EQ(getmaxx(), c.maxx) << c.name;
        EXPECT_EQ(getmaxy(), c.maxy) << c.name;
        EXPECT_TRUE(fb::all(0, 0, 0, c.maxx, c.maxy)) << c.name;
        EXPECT_TRUE(cursor_hidden_and_disarmed()) << c.name;
        // While disarmed, show() must change neither the driver's cursor nor the wrapper's flag;
        // only the arm() that follows brings the cursor back. It also leaves the mouse armed for
        // the next round.
        the_mouse.show();
        EXPECT_TRUE(cursor_hidden_and_disarmed()) << c.name << ": show() while disarmed";
        the_mouse.arm();
        EXPECT_TRUE(mousedrv::visible()) << c.name << ": arm() shows the cursor";
        EXPECT_EQ(the_mouse.shown, 1) << c.name;
    }
}

TEST_F(Modes, FillPaintsEveryPixelAndEndsWithTheCursorShown) {
    screen.VGA_480_16();
    the_mouse.arm();
    // Each case uses another colour, so pixels left from the case before cannot pass for a fresh
    // fill.
    struct Case { const char* before; bool hide_first; int colour; } cases[] = {
        {"cursor shown", false, 1},
        {"cursor hidden", true, 4},
        {"cursor hidden twice", true, 15},
    };
    for (const auto& c : cases) {
        if (c.hide_first) {
            the_mouse.hide();
            // A second hide() must not need a second show: the single fill below has to bring the
            // cursor back, so hides are not counted.
            the_mouse.hide();
            ASSERT_FALSE(mousedrv::visible()) << c.before;
        }
        screen.fill(c.colour);
        EXPECT_TRUE(fb::all(c.colour, 0, 0, 639, 479)) << c.before;
        EXPECT_TRUE(mousedrv::visible()) << c.before;
        EXPECT_EQ(the_mouse.shown, 1) << c.before;
    }
}

TEST_F(Modes, FillLeavesADisarmedCursorHidden) {
    screen.VGA_480_16();
    // The mode switch alone has left the mouse disarmed here. The second half reaches the same
    // state through arm() and unarm(), and fill() must respect both.
    screen.fill(1);
    EXPECT_TRUE(fb::all(1, 0, 0, 639, 479));
    EXPECT_TRUE(cursor_hidden_and_disarmed());
    the_mouse.arm();
    the_mouse.unarm();
    screen.fill(7);
    EXPECT_TRUE(fb::all(7, 0, 0, 639, 479));
    EXPECT_TRUE(cursor_hidden_and_disarmed());
}

TEST_F(Modes, FillReachesTheCornersOfTheSmallerModes) {
    screen.VGA_200_256();
    screen.fill(9);
    EXPECT_TRUE(fb::all(9, 0, 0, 319, 199));
    // Going from 320 by 200 to 640 by 350 shows that fill() follows the current mode: with the
    // earlier limits it would stop at (319, 199).
    screen.VGA_350_16();
    screen.fill(2);
    EXPECT_TRUE(fb::all(2, 0, 0, 639, 349));
}

} // namespace
