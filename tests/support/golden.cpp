// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/golden.h"
#include "tests/support/framebuffer.h"

#include "platform/display.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace test_support {
namespace fs = std::filesystem;

namespace {

// A pixel as the standard palette's colour number, or as RRGGBB outside it.
std::string colour(const uint8_t* rgb) {
    // Bytes 255, 128, 0 come out as #FF8000 when no palette entry equals them.
    for (int c = 0; c < 16; ++c) {
        uint8_t p[3];
        display::palette_rgb(c, p);
        if (std::memcmp(p, rgb, 3) == 0)
            return "colour " + std::to_string(c);
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", rgb[0], rgb[1], rgb[2]);
    return buf;
}

} // namespace

::testing::AssertionResult matches_golden_file(const std::string& picture, const std::string& golden) {
    int w = 0, h = 0;
    std::vector<uint8_t> actual;
    if (!fb::read_png(picture, w, h, actual))
        return ::testing::AssertionFailure() << "no picture " << picture;
    const std::string path = std::string(ZULAN_SOURCE_DIR) + "/" + golden;
    // A differing picture is kept beside the build, at the golden's place in the tree: the
    // sources stay as they were checked out.
    std::string stem = std::string(ZULAN_BINARY_DIR) + "/" + golden;
    // Takes the extension off before the suffix goes on, so panel.png becomes panel-ACTUAL.png; a
    // name with another ending is kept whole.
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".png") == 0)
        stem.resize(stem.size() - 4);
    const std::string actual_copy = stem + "-ACTUAL.png";
    std::error_code ec;
    // With an error_code the filesystem calls report trouble instead of throwing, so the check
    // still returns its own result.
    fs::create_directories(fs::path(actual_copy).parent_path(), ec);
    int gw = 0, gh = 0;
    std::vector<uint8_t> expected;
    if (!fb::read_png(path, gw, gh, expected)) {
        fs::create_directories(fs::path(path).parent_path(), ec);
        if (!fs::copy_file(picture, path, fs::copy_options::overwrite_existing, ec))
            return ::testing::AssertionFailure() << "cannot write the missing golden " << path;
        return ::testing::AssertionFailure()
               << "golden " << path << " was missing; written now: look at it, then commit it";
    }
    // Equal sizes are required before the loop below, which indexes the golden's bytes by the
    // picture's length.
    if (gw != w || gh != h) {
        fs::copy_file(picture, actual_copy, fs::copy_options::overwrite_existing, ec);
        return ::testing::AssertionFailure() << "golden " << path << " is " << gw << "x" << gh
                                             << ", the picture " << w << "x" << h
                                             << "; actual in " << actual_copy;
    }
    long differ = 0;
    size_t first = 0;
    // i steps by whole pixels, and differ++ runs only for a pixel that differs. If those at
    // offsets 6 and 9 differ, the first finds differ at 0 and sets first to 6; the second only
    // raises the count to 2.
    for (size_t i = 0; i < actual.size(); i += 3)
        if (std::memcmp(&actual[i], &expected[i], 3) != 0 && differ++ == 0)
            first = i;
    if (differ == 0) {
        fs::remove(actual_copy, ec);
        return ::testing::AssertionSuccess();
    }
    fs::copy_file(picture, actual_copy, fs::copy_options::overwrite_existing, ec);
    // From byte offset to coordinates: in a picture 640 wide, offset 5766 is pixel 1922, which is
    // x = 1922 % 640 = 2 and y = 1922 / 640 = 3.
    const size_t px = first / 3;
    return ::testing::AssertionFailure()
           << differ << " pixels differ from " << path << ", first at (" << px % size_t(w) << ", "
           << px / size_t(w) << "): " << colour(&actual[first]) << " against "
           << colour(&expected[first]) << "; actual in " << actual_copy;
}

} // namespace test_support
