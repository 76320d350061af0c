// SPDX-License-Identifier: GPL-3.0-or-later
// The built-in 8x8 bitmap font of the drawing library.
#pragma once

#include <cstdint>

namespace font {

// Eight row bytes of the glyph for c, bit 7 leftmost. Characters outside 32-126 get a box.
const uint8_t* glyph(unsigned char c);

} // namespace font
