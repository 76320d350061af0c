// SPDX-License-Identifier: GPL-3.0-or-later
// The real pointer and the drawn one stay together when the window comes back (after the DOS
// shell: graphics off, on again, the mouse reset), so a click without a move acts where the
// pointer is seen. On an X server of the test's own: the test moves the server's pointer.
#include "gui/mouse.h"
#include "platform/graphics.h"
#include "platform/runtime.h"

#include "tests/support/window_fixture.h"

#include <gtest/gtest.h>

#include <chrono>

// SDL's video start-up leaves a D-Bus buffer that the system library never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

using test_support::pass_until;

class Pointer : public test_support::WindowTest {};

TEST_F(Pointer, AClickAfterTheWindowCameBackActsWhereThePointerIsDrawn) {
    ASSERT_NE(the_mouse.init(), 0);
    the_mouse.arm();
    ASSERT_TRUE(x().xdotool("search --sync --name '^ZULAN$' mousemove --sync --window %1 100 50"));
    ASSERT_TRUE(pass_until([] { return the_mouse.mousex() == 100 && the_mouse.mousey() == 50; }))
        << "the pointer did not reach the window";

    // The shell's return: text mode, graphics again, the driver reset (pointer drawn in the
    // middle), with the real pointer not moved meanwhile.
    closegraph();
    screen.VGA_480_16();
    // The pointer is over the new window, and the window has told where, before the program
    // resets the driver (the program draws its desktop first).
    ASSERT_TRUE(x().xdotool("search --sync --name '^ZULAN$' mousemove --sync --window %1 100 50"));
    ASSERT_TRUE(pass_until([] { return the_mouse.mousex() == 100 && the_mouse.mousey() == 50; }))
        << "the new window did not report the pointer";
    ASSERT_NE(the_mouse.init(), 0);
    the_mouse.arm();
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < settle)
        pass_pause();
    const int drawn_x = the_mouse.mousex(), drawn_y = the_mouse.mousey();
    ASSERT_TRUE(x().xdotool("click 1"));
    ASSERT_TRUE(pass_until([] { return the_mouse.LBP() == 1; })) << "no press came";
    EXPECT_EQ(_MX, drawn_x);
    EXPECT_EQ(_MY, drawn_y);
}

} // namespace
