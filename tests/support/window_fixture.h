// SPDX-License-Identifier: GPL-3.0-or-later
// The program's real window in the test process, on an X server of the test's own (its
// keyboard and pointer state are the test's alone): DISPLAY set to it, the window display at
// scale 1, the 640x480 mode on. The test is skipped without Xvfb and xdotool.
#pragma once

#include "gui/screen.h"
#include "platform/display.h"
#include "platform/graphics.h"
#include "platform/options.h"
#include "platform/runtime.h"
#include "tests/support/time_limit.h"
#include "tests/support/xserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

namespace test_support {

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have("Xvfb") || !have("xdotool"))
            GTEST_SKIP() << "needs Xvfb and xdotool (scripts/deps.sh installs them)";
        server_ = std::make_unique<PrivateXServer>();
        ASSERT_TRUE(server_->ready()) << "Xvfb did not start";
        setenv("DISPLAY", server_->display().c_str(), 1);
        options::set({"--display=window", "--scale=1"});
        screen.VGA_480_16();
        ASSERT_TRUE(display::is_open());
    }
    void TearDown() override {
        if (display::is_open())
            closegraph();
    }

    const PrivateXServer& x() const { return *server_; }

    ::Screen screen;

private:
    std::unique_ptr<PrivateXServer> server_;
};

// The program's passes (pass_pause) until done() holds, at most limit_s (scaled).
inline bool pass_until(const std::function<bool()>& done, double limit_s = 10) {
    const auto end = std::chrono::steady_clock::now() + limit(std::chrono::duration<double>(limit_s));
    while (!done() && std::chrono::steady_clock::now() < end)
        pass_pause();
    return done();
}

} // namespace test_support
