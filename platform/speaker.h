// SPDX-License-Identifier: GPL-3.0-or-later
// The speaker's log: what the program asked of the speaker, for tests that check a beep. It is
// kept whether or not an audio device plays the tones (the headless display has none).
#pragma once

#include <chrono>
#include <vector>

namespace speaker {

struct Call {
    unsigned hertz;                                 // the tone of sound(); 0 for nosound()
    std::chrono::steady_clock::time_point at;
};

// A tone of the given frequency until nosound(): runtime.h's sound and nosound.
void sound(unsigned hertz);
void nosound();

// The latest calls of sound() and nosound(), oldest first; the last 256 are kept.
std::vector<Call> calls();
unsigned long count();   // calls since the start (or the last clear)
void clear();

} // namespace speaker
