// SPDX-License-Identifier: GPL-3.0-or-later
// Test time limits, scaled for slow machines by one factor: ZULAN_TEST_TIME_FACTOR in the
// environment (a number above 0, e.g. 2.5), by default the one the build was configured with
// (1 unless it was set then). Only limits scale, that is how long a test waits for something
// before it fails (a program's end, a line, a file, idle); never a time a test asserts about
// the program itself.
#pragma once

#include <chrono>

namespace test_support {

double time_factor();

// A limit of `seconds` (or a duration), scaled.
double limit(double seconds);
template <class Rep, class Period>
std::chrono::steady_clock::duration limit(std::chrono::duration<Rep, Period> d) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, Period>(d) * time_factor());
}

} // namespace test_support
