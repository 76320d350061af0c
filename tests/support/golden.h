// SPDX-License-Identifier: GPL-3.0-or-later
// The one comparison of a picture with a committed golden PNG, for the framebuffer
// (fb::matches_golden) and for the zulan binary's snapshots (e2e::matches_golden).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace test_support {

// Compares the PNG file `picture` with the golden PNG at `golden` (relative to the source
// tree, e.g. "tests/app/golden/startup_main.png"), pixel for pixel in RGB. A missing golden is
// written from the picture and the check fails until someone has looked at it and committed
// it; a mismatch writes GOLDEN-ACTUAL.png at the golden's place in the build tree (e.g.
// build/tests/app/golden/startup_main-ACTUAL.png) and reports the number of differing pixels
// and the first of them; a match removes an old GOLDEN-ACTUAL.png there.
::testing::AssertionResult matches_golden_file(const std::string& picture, const std::string& golden);

} // namespace test_support
