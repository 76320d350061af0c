// The display: the framebuffer the drawing library draws into, and the backend that shows
// it (an SDL2 window, or nothing with --display=headless).
#pragma once

#include <cstdint>

namespace display {

// The framebuffer of the mode in use: width() * height() colour numbers, row by row.
// Valid while graphics mode is on.
uint8_t* pixels();
int width();
int height();

// Writes the framebuffer as an RGB PNG in the standard palette; false on failure.
bool write_png(const char* path);

} // namespace display
