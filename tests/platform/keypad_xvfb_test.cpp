// SPDX-License-Identifier: GPL-3.0-or-later
// The keypad in the real window, on an X server of the test's own (NumLock is the server's
// state, so no other test may share it): with NumLock on its digit and period keys type
// digits and '.', with NumLock off they are the navigation keys, and its Enter is Enter.
#include "platform/runtime.h"

#include "tests/support/time_limit.h"
#include "tests/support/window_fixture.h"
#include "tests/support/xkeys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

// SDL's video start-up leaves a D-Bus buffer that the system library never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

using test_support::press_keys;

class Keypad : public test_support::WindowTest {};

// The bytes getch gives up to and including Enter (13), at most 10 s (scaled).
std::vector<int> read_until_enter() {
    std::vector<int> got;
    const auto end = std::chrono::steady_clock::now() + test_support::limit(std::chrono::seconds(10));
    while (std::chrono::steady_clock::now() < end) {
        if (kbhit()) {
            got.push_back(getch());
            if (got.back() == 13)
                break;
        }
        pass_pause();
    }
    return got;
}

std::string shown(const std::vector<int>& codes) {
    std::string out;
    for (int c : codes)
        out += std::to_string(c) + " ";
    return out;
}

TEST_F(Keypad, DigitsWithNumLockNavigationWithout) {
    ASSERT_TRUE(x().xdotool("search --sync --name '^ZULAN$' windowfocus --sync %1"));
    // Locked while the window is open: the server resets its keyboard when its last client
    // goes, and the window is the only one that stays.
    ASSERT_TRUE(test_support::set_numlock(x().display(), true));
    // The keys of "1.4", then 7 8 2 0, then Enter, each by its physical key.
    const std::vector<std::string> keys = {"KP_End", "KP_Delete", "KP_Left", "KP_Home",
                                           "KP_Up",  "KP_Down",   "KP_Insert", "KP_Enter"};
    ASSERT_TRUE(press_keys(x().display(), keys));
    const std::vector<int> with = read_until_enter();
    EXPECT_EQ(with, (std::vector<int>{'1', '.', '4', '7', '8', '2', '0', 13}))
        << "NumLock on: " << shown(with);

    // The NumLock key turns it off, as a person does.
    ASSERT_TRUE(press_keys(x().display(), {"Num_Lock"}));
    ASSERT_TRUE(test_support::pass_until([&] { return !test_support::numlock_on(x().display()); }));
    ASSERT_TRUE(press_keys(x().display(), keys));
    const std::vector<int> without = read_until_enter();
    EXPECT_EQ(without, (std::vector<int>{0, 0x4F, 0, 0x53, 0, 0x4B, 0, 0x47, 0, 0x48, 0, 0x50,
                                         0, 0x52, 13}))
        << "NumLock off: " << shown(without);
}

} // namespace
