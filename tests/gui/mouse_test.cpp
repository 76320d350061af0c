// SPDX-License-Identifier: GPL-3.0-or-later
// The mouse wrapper: flags against the driver's counter, buttons, double clicks, modes.
#include "gui/mouse.h"
#include "gui/screen.h"
#include "platform/mousedrv.h"
#include "platform/graphics.h"
#include "platform/options.h"
#include "platform/runtime.h"
#include "platform/script.h"

#include "tests/support/framebuffer.h"

#include <gtest/gtest.h>

using Mouse = fb::Screen;

// Two flags govern the cursor: while disarmed, show has no effect, and arm both installs the
// handler and makes the cursor visible.
TEST_F(Mouse, AfterAModeSwitchTheCursorIsHiddenAndDisarmed) {
    EXPECT_EQ(the_mouse.shown, 0);
    EXPECT_EQ(the_mouse.disarmed, 1);
    EXPECT_FALSE(mousedrv::visible());
    the_mouse.show();
    EXPECT_FALSE(mousedrv::visible());   // show does nothing while disarmed
    the_mouse.arm();
    EXPECT_TRUE(mousedrv::visible());
    EXPECT_EQ(the_mouse.handler_installed, 1);
    // A mouse driver that counts hides would need two shows after these two calls; here one is
    // enough.
    the_mouse.hide();
    the_mouse.hide();
    the_mouse.show();
    EXPECT_TRUE(mousedrv::visible());    // the wrapper's flag decides, not a count
    ::Screen s;
    // fill must keep the cursor out of the picture and leave it visible afterwards. Once unarmed,
    // it must not bring the cursor back.
    s.fill(3);
    EXPECT_TRUE(mousedrv::visible());
    EXPECT_TRUE(fb::all(3, 0, 0, 639, 479));
    the_mouse.unarm();
    s.fill(2);
    EXPECT_FALSE(mousedrv::visible());
}

// The button state is a mask, 1 for left and 2 for right. LBP and RBP want their own button alone,
// so with both down (3) each answers 0.
TEST_F(Mouse, LeftAloneOnlyCountsAsLeft) {
    the_mouse.arm();
    script::move(20, 30);
    script::press(1);
    EXPECT_EQ(the_mouse.LBP(), 1);
    script::press(2);
    // A new button state may take more than one read to arrive, so the loop polls, with a limit
    // that lets a failure end the test instead of hanging it.
    for (int i = 0; i < 5 && the_mouse.buttons != 3; ++i)
        the_mouse.get_status();
    EXPECT_EQ(the_mouse.buttons, 3);
    EXPECT_EQ(the_mouse.LBP(), 0);
    EXPECT_EQ(the_mouse.RBP(), 0);
    script::release(1);
    for (int i = 0; i < 5 && the_mouse.buttons != 2; ++i)
        the_mouse.get_status();
    EXPECT_EQ(the_mouse.RBP(), 1);
    script::release(2);
    the_mouse.get_status();
    the_mouse.unarm();
}

// The limit is exclusive: a gap of 9 ticks is a double click, 10 is not. Setting the previous
// press time by hand and calling the handler directly avoids real waiting.
TEST_F(Mouse, DoubleClickWithinTenTicks) {
    struct Case { uint32_t gap; int dbl; } cases[] = {{9, 1}, {10, 0}, {0, 1}, {200, 0}};
    for (const auto& c : cases) {
        const uint32_t now = bios_ticks();
        the_mouse.prev_press_time = now - c.gap;
        MouseHandler();
        EXPECT_EQ(the_mouse.double_click, c.dbl) << c.gap;
    }
}

// The driver's column runs over twice the width of a 320-pixel screen, so the raw register holds
// 638 for column 319 and _MX holds the halved value.
TEST_F(Mouse, TheWideModeHalvesX) {
    fb::start("256");
    EXPECT_EQ(getmaxx(), 319);
    the_mouse.arm();
    script::move(319, 100);
    the_mouse.get_status();
    EXPECT_EQ(the_mouse.regs[2], 638);
    EXPECT_EQ(_MX, 319);
    the_mouse.unarm();
}

// Movement is measured from the position stored by set to the one last read, so get_status has to
// run before moved can notice anything: 55 - 50 = 5 and 58 - 60 = -2. The final moved answers 0
// although set was not called again.
TEST_F(Mouse, MoveAndSetCompareTheLastReadPosition) {
    the_mouse.arm();
    script::move(50, 60);
    the_mouse.get_status();
    the_mouse.set();
    EXPECT_EQ(the_mouse.moved(), 0);
    script::move(55, 58);
    the_mouse.get_status();
    EXPECT_EQ(the_mouse.moved(), 1);
    EXPECT_EQ(the_mouse.moved_x(), 5);
    EXPECT_EQ(the_mouse.moved_y(), -2);
    EXPECT_EQ(the_mouse.moved(), 0);
    the_mouse.unarm();
}

TEST_F(Mouse, ChangetoKeepsItsShapeNumber) {
    the_mouse.changeto(3);
    EXPECT_EQ(the_mouse.getcurrent(), 3);
    // A number that is not accepted leaves the current shape as it was.
    the_mouse.changeto(17);
    EXPECT_EQ(the_mouse.getcurrent(), 3);
    the_mouse.changeto(1);
    EXPECT_EQ(the_mouse.getcurrent(), 1);
}

// The options are set before the graphics mode so that they are in force when the mouse is
// initialised. The second set drops --no-mouse again, which also keeps it from reaching later
// tests.
TEST(NoMouse, ResetReportsNoDriver) {
    options::set({"--display=headless", "--no-mouse"});
    ::Screen s;
    s.VGA_480_16();
    EXPECT_EQ(the_mouse.init(), 0);
    closegraph();
    options::set({"--display=headless"});
    s.VGA_480_16();
    EXPECT_NE(the_mouse.init(), 0);
    closegraph();
}
