// SPDX-License-Identifier: GPL-3.0-or-later
// The keyboard of a test's X server as a person's: NumLock locked or unlocked (xdotool
// cannot lock a modifier), and keys pressed by their physical key, with no modifier added
// (xdotool adds Shift to reach a keysym on a key's second level, such as KP_1).
#pragma once

#include <string>
#include <vector>

namespace test_support {

// Locks (on) or unlocks NumLock on the server at display; false when it cannot.
bool set_numlock(const std::string& display, bool on);

// Whether NumLock is locked on the server at display.
bool numlock_on(const std::string& display);

// Presses and releases, one after the other, the keys that carry these keysym names
// ("KP_End", "KP_Enter", "Num_Lock") on their first level; false when one is unknown.
bool press_keys(const std::string& display, const std::vector<std::string>& keysyms);

} // namespace test_support
