// SPDX-License-Identifier: GPL-3.0-or-later
// What a display backend does; display.cpp owns the one in use and chooses it in make_backend.
#pragma once

#include <cstdint>

namespace display {

class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* name() const = 0;
    // Shows a width x height logical screen; false (after one line on stderr) when it cannot.
    virtual bool open(int width, int height) = 0;
    virtual void close() = 0;
    // Whether present() shows anything: the headless backend does not need a frame made.
    virtual bool shows() const = 0;
    // One frame, 0xRRGGBB per pixel, row by row, the cursor already drawn in. `changed` has
    // one entry per row, non-zero where the row differs from the frame presented before; the
    // backend may show only those rows (it shows all when its own picture was lost).
    virtual void present(const uint32_t* rgb, int width, int height, const uint8_t* changed) = 0;
    // Whether pump() can ever find anything: the headless backend has no events, so the poll
    // points need not even read the clock for it.
    virtual bool has_events() const = 0;
    // Takes pending window events into the input layer.
    virtual void pump() = 0;
    // Sleeps `microseconds` (the window: in whole milliseconds, rounded up), waking early on
    // a window event, and on input or a hang-up of the descriptor `also` when it is not -1
    // (the serial line). Returns poll's events of `also` (0 when it has none). The next
    // pump() only hands over what the wait already fetched.
    virtual int wait(long microseconds, int also) = 0;
};

Backend* make_window_backend();   // window.cpp (SDL2)

} // namespace display
