// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/time_limit.h"

#include <cstdio>
#include <cstdlib>

#ifndef ZULAN_TEST_TIME_FACTOR
#define ZULAN_TEST_TIME_FACTOR "1"
#endif

namespace test_support {
namespace {

double read_factor() {
    const char* text = std::getenv("ZULAN_TEST_TIME_FACTOR");
    if (!text || !*text)
        text = ZULAN_TEST_TIME_FACTOR;
    char* end = nullptr;
    const double f = std::strtod(text, &end);
    // The whole text must be a number: for "2.5x" strtod stops at the x, so end is not at the
    // terminator and the run exits. Writing !(f > 0) also refuses NaN, which f <= 0 would let
    // through.
    if (end == text || *end != '\0' || !(f > 0)) {
        std::fprintf(stderr, "ZULAN_TEST_TIME_FACTOR must be a number above 0, not \"%s\"\n", text);
        std::exit(2);
    }
    return f;
}

} // namespace

double time_factor() {
    // Read at the first call only; changing the environment later has no effect.
    static const double f = read_factor();
    return f;
}

double limit(double seconds) { return seconds * time_factor(); }

} // namespace test_support
