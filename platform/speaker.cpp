// The PC speaker: a square wave through the SDL audio device, opened at the first tone.
// Silent where there is no audio device, and with the headless display (tests).
#include "platform/display.h"
#include "platform/runtime.h"

#include <SDL.h>

#include <atomic>
#include <cstring>

namespace {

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
    at_abort(release_audio);
    return true;
}

} // namespace

void sound(unsigned hertz) {
    if (open_device())
        frequency.store(hertz);
}

void nosound() { frequency.store(0); }
