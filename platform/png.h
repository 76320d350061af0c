// SPDX-License-Identifier: GPL-3.0-or-later
// A picture written as an 8-bit RGB PNG file: a window's snapshot, a plot.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace png_file {

// Writes w x h pixels to path, asking row(y, out) for each row's 3*w bytes, top first. The
// file appears whole or not at all (written beside it, then renamed): a reader that waits for
// it never reads half of it. False with errno on a failure, no file left.
bool write_rgb(const std::string& path, int w, int h, const std::function<void(int y, uint8_t* out)>& row);

} // namespace png_file
