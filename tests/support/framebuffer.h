// SPDX-License-Identifier: GPL-3.0-or-later
// Test helpers for screens: headless graphics in-process, reading pixels back, and comparing
// the framebuffer with a committed golden PNG.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fb {

// Headless graphics in the 640x480 mode (or VGA_350_16 etc. by name: "480", "350", "200",
// "256"), switched on the way the program does it (Screen, which also resets the mouse
// driver: cursor hidden, wrapper disarmed); input queues emptied. Safe to call again.
void start(const char* mode = "480");
void stop();   // graphics off

// The colour number at screen pixel (x, y); 255 outside the screen.
int at(int x, int y);

// Colours of a row or column as hex digits, e.g. "7778888"; both ends included.
std::string row(int y, int x0, int x1);
std::string column(int x, int y0, int y1);

// Number of pixels of `colour` in the rectangle (both corners included).
int count(int colour, int x0, int y0, int x1, int y1);

// Every pixel of the rectangle has `colour`.
::testing::AssertionResult all(int colour, int x0, int y0, int x1, int y1);

// Reads a PNG file as 8-bit RGB rows (3 bytes a pixel); false when it cannot be read.
bool read_png(const std::string& path, int& w, int& h, std::vector<uint8_t>& rgb);

// Compares the whole framebuffer with the golden PNG at `path` (relative to the source tree,
// e.g. "tests/gui/golden/panel.png"). A missing golden is written and the check fails until
// someone has looked at it and committed it; a mismatch writes PATH-ACTUAL.png at its place in
// the build tree and reports the number of differing pixels and the first of them.
::testing::AssertionResult matches_golden(const std::string& path);

// A fixture that starts headless graphics before each test and stops it after.
class Screen : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
};

} // namespace fb
