// SPDX-License-Identifier: GPL-3.0-or-later
// The window is served during an exchange with the supply: a frame drawn before a byte is
// sent is shown while its echo is awaited, and the close button pressed meanwhile reaches
// the program at once, after which a silent supply no longer holds each byte 400 ms. The
// program's real window on an X server of the test's own, the serial class on the simulated
// supply, which stays silent; a second X connection in a thread looks at the window and
// presses its close button as a window manager does (WM_DELETE_WINDOW).
#include "platform/display.h"
#include "platform/graphics.h"
#include "platform/runtime.h"
#include "platform/serline.h"
#include "protocol/SUPPLY.h"
#include "serial/SERIAL.h"

#include "tests/platform/xlook.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/time_limit.h"
#include "tests/support/window_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

// SDL's video start-up leaves a D-Bus buffer that the system library never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

Supply PSU;   // the supply of this program: Ser_Com and the design's names are its

namespace {

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point t0) {
    return std::chrono::duration<double>(steady::now() - t0).count();
}

std::atomic<bool> closed{false};
steady::time_point closed_at;

void on_close() {
    closed_at = steady::now();
    closed = true;
}

class Exchange : public test_support::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        if (IsSkipped())
            return;
        Ser_Com.line.set_waiter(&serial_waits());
        serial::give_line(1, {sim.path()});
        ASSERT_EQ(Ser_Com.setup(1, 9600, 0, 8, 1), 0);
        closed = false;
        display::set_close_handler(&on_close);
        // The blue desktop shown first, so that a change can be seen.
        setfillstyle(1, 1);
        bar(0, 0, 639, 479);
        delay(100);
    }
    void TearDown() override {
        Ser_Com.teardown();
        serial::give_line(1, {});
        Ser_Com.line.set_waiter(nullptr);
        display::set_close_handler(nullptr);
        WindowTest::TearDown();
    }
    test_support::SimSupply sim{"--silent"};
};

TEST_F(Exchange, AFrameDrawnBeforeASendIsShownWhileItsEchoIsAwaited) {
    xlook::Looker look;
    ASSERT_TRUE(look.ready());
    ASSERT_EQ(look.pixel(320, 240), 0x0000AAu) << "the desktop is not shown";
    setfillstyle(1, 4);   // red, drawn and at once a byte sent
    bar(300, 220, 340, 260);
    std::atomic<unsigned long> seen{0};
    std::atomic<double> seen_after{0};
    const auto t0 = steady::now();
    std::thread t([&] {
        while (seconds_since(t0) < 0.3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (look.pixel(320, 240) == 0xAA0000u) {
                seen_after = seconds_since(t0);
                seen = 0xAA0000u;
                return;
            }
        }
    });
    Ser_Com << 'A';   // no echo: 400 ms
    const double waited = seconds_since(t0);
    t.join();
    EXPECT_GE(waited, 0.38);
    EXPECT_EQ(seen.load(), 0xAA0000u) << "the frame was not shown within 0.3 s of the send";
    EXPECT_LT(seen_after.load(), waited);
    EXPECT_TRUE(sim.wait_received("A"));
}

TEST_F(Exchange, TheCloseButtonIsTakenDuringAnExchangeAndShortensTheRest) {
    xlook::Looker look;
    ASSERT_TRUE(look.ready());
    const auto t0 = steady::now();
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        look.press_close();
    });
    Ser_Com << "GETD\r";   // five bytes without an echo: 2 s without the close
    const double exchange = seconds_since(t0);
    t.join();
    ASSERT_TRUE(closed.load()) << "the close button was not taken during the exchange";
    const double taken = std::chrono::duration<double>(closed_at - t0).count();
    EXPECT_GE(taken, 0.5);
    EXPECT_LT(taken, 0.5 + test_support::limit(0.2)) << "the close waited for the exchange";
    // The byte being awaited when it came waits its 400 ms at most; the others 40 ms each.
    EXPECT_LT(exchange, 0.8 + 4 * 0.04 + test_support::limit(0.1));
    EXPECT_TRUE(sim.wait_received("GETD\r")) << "every byte still goes out";
    // ENDS after it: a quick way out from a silent supply.
    const auto e0 = steady::now();
    Ser_Com << "ENDS\r";
    EXPECT_LT(seconds_since(e0), 5 * 0.04 + test_support::limit(0.1));
    EXPECT_TRUE(sim.wait_received("GETD\rENDS\r"));
}

} // namespace
