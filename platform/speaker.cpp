// SPDX-License-Identifier: GPL-3.0-or-later
// The PC speaker: a square wave through the SDL audio device, opened at the first tone.
// Silent, and saying nothing, where there is no audio device, and with the headless display
// (tests); every call is logged either way (speaker.h).
#include "platform/speaker.h"

#include "platform/console.h"
#include "platform/display.h"

#include <SDL.h>

#include <atomic>
#include <cstring>
#include <deque>

namespace {

constexpr size_t log_size = 256;
std::deque<speaker::Call> log_calls;
unsigned long log_count = 0;

void note(unsigned hertz) {
    if (log_calls.size() == log_size)
        log_calls.pop_front();
    log_calls.push_back({hertz, std::chrono::steady_clock::now()});
    ++log_count;
}

std::atomic<unsigned> frequency{0};
SDL_AudioDeviceID device = 0;
bool tried = false;
int rate = 44100;

// Runs on SDL's audio thread: it reads only the frequency.
void fill(void*, Uint8* stream, int len) {
    static double phase = 0;
    auto* out = reinterpret_cast<int16_t*>(stream);
    const int n = len / 2;
    const unsigned f = frequency.load();
    for (int i = 0; i < n; ++i) {
        if (f == 0) {
            out[i] = 0;
            continue;
        }
        out[i] = phase < 0.5 ? 3000 : -3000;
        phase += double(f) / rate;
        if (phase >= 1.0)
            phase -= 1.0;
    }
}

void release_audio() {
    if (device) {
        SDL_CloseAudioDevice(device);
        device = 0;
    }
}

bool open_device() {
    if (tried)
        return device != 0;
    tried = true;
    if (std::strcmp(display::backend(), "headless") == 0)
        return false;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
        return false;
    // No device to play on: opening one all the same makes the sound library print its
    // complaints on the terminal (ALSA's "cannot find card" lines). -1 is a list that cannot
    // be told, where opening the default device is the only way to know.
    if (SDL_GetNumAudioDevices(0) == 0) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    SDL_AudioSpec want{}, have{};
    want.freq = 44100;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = 512;
    want.callback = fill;
    device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (!device)
        return false;
    rate = have.freq;
    SDL_PauseAudioDevice(device, 0);
    console::at_abort(release_audio);
    return true;
}

} // namespace

namespace speaker {

void sound(unsigned hertz) {
    note(hertz);
    if (open_device())
        frequency.store(hertz);
}

void nosound() {
    note(0);
    frequency.store(0);
}

std::vector<Call> calls() { return {log_calls.begin(), log_calls.end()}; }
unsigned long count() { return log_count; }

void clear() {
    log_calls.clear();
    log_count = 0;
}

} // namespace speaker
