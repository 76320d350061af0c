// SPDX-License-Identifier: GPL-3.0-or-later
// The framebuffer, the choice of backend, presenting, PNG snapshots, and the BIOS video mode
// that goes with them.
#include "platform/display.h"

#include "platform/backend.h"
#include "platform/console.h"
#include "platform/mousedrv.h"
#include "platform/pacing.h"
#include "platform/options.h"
#include "platform/png.h"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace display {
namespace {

// A sleep with no window to watch, ended early by input or a hang-up on `also` (-1: none).
// Returns the events of `also`.
int sleep_for(long microseconds, int also) {
    if (also < 0) {
        const timespec t{microseconds / 1000000, (microseconds % 1000000) * 1000};
        nanosleep(&t, nullptr);
        return 0;
    }
    pollfd p{also, POLLIN, 0};
    return ::poll(&p, 1, int((microseconds + 999) / 1000)) > 0 ? p.revents : 0;
}

class Headless final : public Backend {
public:
    const char* name() const override { return "headless"; }
    bool open(int, int) override { return true; }
    void close() override {}
    bool shows() const override { return false; }
    bool has_events() const override { return false; }
    void present(const uint32_t*, int, int, const uint8_t*) override {}
    void pump() override {}
    int wait(long microseconds, int also) override { return sleep_for(microseconds, also); }
};

struct State {
    std::unique_ptr<Backend> backend;
    std::vector<uint8_t> fb;
    std::vector<uint32_t> frame;   // the frame last presented
    std::vector<uint32_t> row;     // one row being composed
    std::vector<uint8_t> changed;  // per row: differs from the frame presented before
    int w = 0, h = 0, colours = 16;
    bool open = false;
    bool failed = false;
    bool dirty = false;
    bool woken = false;      // a wait returned since the last pump: events are ready to take
    unsigned long unclocked = 0;   // poll points since the clock was last read
    unsigned long changes = 0;
    std::chrono::steady_clock::time_point last_present{}, last_pump{};
    std::chrono::steady_clock::time_point dirty_since{};   // first change since the last frame
    void (*close_handler)() = nullptr;
    bool closing = false;
    bool close_asked = false;   // the close button was pressed at least once
    void (*lost_handler)() = nullptr;
    bool lost = false;
    unsigned long cursor_changes = 0;   // the driver's count at the last look
};

// Constant-initialized, so usable from any global constructor, and reached without a guard
// at the poll points.
constinit State state;
State& st() { return state; }

// The one factory: --display=headless or --display=window (the default).
Backend* make_backend() {
    const std::string which = options::value("--display", "window");
    if (which == "headless")
        return new Headless;
    if (which != "window")
        std::fprintf(stderr, "zulan: unknown display \"%s\"; using the window\n", which.c_str());
    return make_window_backend();
}

const uint8_t standard[16][3] = {
    {0, 0, 0},       {0, 0, 170},    {0, 170, 0},    {0, 170, 170},
    {170, 0, 0},     {170, 0, 170},  {170, 85, 0},   {170, 170, 170},
    {85, 85, 85},    {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
    {255, 85, 85},   {255, 85, 255}, {255, 255, 85}, {255, 255, 255},
};

uint32_t rgb_of(int c) {
    uint8_t p[3];
    palette_rgb(c, p);
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

// The frame as shown: the framebuffer through the palette with the cursor drawn in the way
// the mouse driver draws it (AND mask, then XOR mask, on the colour number). Marks the rows
// that differ from the frame made before, so the window sends only those.
void compose() {
    State& s = st();
    const size_t n = size_t(s.w) * s.h;
    const bool fresh = s.frame.size() != n;
    s.frame.resize(n);
    s.changed.assign(size_t(s.h), fresh ? 1 : 0);
    uint32_t lut[256];
    for (int c = 0; c < 256; ++c)
        lut[c] = rgb_of(c);
    mousedrv::Cursor cur;
    const bool with_cursor = mousedrv::cursor(cur);
    const uint8_t all = s.colours == 256 ? 0xFF : 0x0F;
    std::vector<uint32_t>& row = s.row;
    row.resize(size_t(s.w));
    for (int y = 0; y < s.h; ++y) {
        const uint8_t* src = &s.fb[size_t(y) * s.w];
        for (int x = 0; x < s.w; ++x)
            row[x] = lut[src[x]];
        const int r = y - (cur.y - cur.hot_y);
        if (with_cursor && r >= 0 && r < 16) {
            for (int c = 0; c < 16; ++c) {
                const int x = cur.x - cur.hot_x + c;
                if (x < 0 || x >= s.w)
                    continue;
                const bool and_bit = cur.masks[r] & (0x8000 >> c);
                const bool xor_bit = cur.masks[16 + r] & (0x8000 >> c);
                uint8_t v = src[x];
                if (!and_bit)
                    v = 0;
                if (xor_bit)
                    v ^= all;
                row[x] = lut[v];
            }
        }
        uint32_t* dst = &s.frame[size_t(y) * s.w];
        if (fresh || std::memcmp(dst, row.data(), size_t(s.w) * 4) != 0) {
            std::memcpy(dst, row.data(), size_t(s.w) * 4);
            s.changed[y] = 1;
        }
    }
}

// The mouse driver learns the screen from here, and the display takes the driver's cursor
// changes as its own: the driver never calls the display.
void tell_driver() {
    const State& s = st();
    mousedrv::set_screen(s.open ? s.w : 0, s.open ? s.h : 0, s.failed);
}

void take_cursor_changes();

void release_window() {
    State& s = st();
    if (s.backend)
        s.backend->close();
}

} // namespace

void palette_rgb(int colour, uint8_t rgb[3]) {
    colour &= 0xFF;
    if (colour < 16) {
        std::memcpy(rgb, standard[colour], 3);
        return;
    }
    const uint8_t g = uint8_t((colour - 16) * 255 / 239);
    rgb[0] = rgb[1] = rgb[2] = g;
}

uint8_t* pixels() { return st().open ? st().fb.data() : nullptr; }
int width() { return st().open ? st().w : 0; }
int height() { return st().open ? st().h : 0; }
bool is_open() { return st().open; }
bool failed() { return st().failed; }
int colours() { return st().colours; }

const char* backend() {
    State& s = st();
    if (s.backend)
        return s.backend->name();
    return options::value("--display", "window") == "headless" ? "headless" : "window";
}

bool open(int w, int h, int colours) {
    State& s = st();
    if (!s.backend) {
        s.backend.reset(make_backend());
        console::at_abort(release_window, true);   // SDL and Xlib: the main line's alone
    }
    if (s.open && (s.w != w || s.h != h))
        s.backend->close();
    if (!s.backend->open(w, h)) {
        s.open = false;
        s.failed = true;
        s.fb.clear();
        tell_driver();
        return false;
    }
    s.w = w;
    s.h = h;
    s.colours = colours;
    s.failed = false;
    s.fb.assign(size_t(w) * h, 0);
    s.open = true;
    s.dirty = true;
    tell_driver();
    poll(true);
    return true;
}

void close() {
    State& s = st();
    if (!s.open)
        return;
    s.backend->close();
    s.open = false;
    tell_driver();
    s.fb.clear();
    s.fb.shrink_to_fit();
    s.frame.clear();
    s.frame.shrink_to_fit();
}

void touch() {
    State& s = st();
    if (!s.dirty && s.backend && s.backend->shows())
        s.dirty_since = std::chrono::steady_clock::now();
    s.dirty = true;
    ++s.changes;
}

unsigned long changes() {
    take_cursor_changes();
    return st().changes;
}

namespace {

void take_cursor_changes() {
    State& s = st();
    const unsigned long c = mousedrv::cursor_changes();
    if (c != s.cursor_changes) {
        s.cursor_changes = c;
        touch();
    }
}

using steady = std::chrono::steady_clock;

// At most 60 frames a second. Within that, a frame goes out when the program is about to
// sleep (its drawing is done: the whole change shows in one frame, at once) or when the
// changes have waited 4 ms (a program that draws on without sleeping is still seen).
void present_if_due(steady::time_point now, bool force, bool sleeping) {
    State& s = st();
    if (!s.open || !s.dirty || !s.backend->shows())
        return;
    if (!force) {
        if (now - s.last_present < pacing::frame_time)
            return;
        if (!sleeping && now - s.dirty_since < pacing::present_after)
            return;
    }
    compose();
    s.backend->present(s.frame.data(), s.w, s.h, s.changed.data());
    s.dirty = false;
    s.last_present = now;
}

} // namespace

void poll(bool force) {
    State& s = st();
    if (!s.backend || s.lost)
        return;
    take_cursor_changes();
    // The poll points come every microsecond or so: without events to take and without a
    // frame to show there is nothing to do, not even a clock read; with only events to take
    // after a wait's, the clock is read at every pump_check_polls-th.
    const bool events = s.backend->has_events();
    const bool showing = s.open && s.dirty && s.backend->shows();
    if (!events && !showing)
        return;
    if (!showing && !force && !s.woken && ++s.unclocked < pacing::pump_check_polls)
        return;
    s.unclocked = 0;
    const auto now = steady::now();
    // Window events are fetched on waking from a wait, else at most once a millisecond.
    if (events && (force || s.woken || now - s.last_pump >= pacing::pump_time)) {
        s.woken = false;
        s.last_pump = now;
        s.backend->pump();
    }
    present_if_due(now, force, false);
}

int wait(long microseconds, int also) {
    State& s = st();
    take_cursor_changes();
    if (s.backend && !s.lost) {
        if (s.open && s.dirty && s.backend->shows())
            present_if_due(steady::now(), false, true);
        const int events = s.backend->wait(microseconds, also);
        s.woken = true;
        return events;
    }
    return sleep_for(microseconds, also);
}

steady::time_point due() {
    take_cursor_changes();
    const State& s = st();
    if (!s.backend || s.lost || !s.open || !s.dirty || !s.backend->shows())
        return steady::time_point::max();
    return s.last_present + pacing::frame_time;   // a sleeping program's frame goes out then
}

void set_close_handler(void (*handler)()) { st().close_handler = handler; }

void request_close() {
    State& s = st();
    if (s.closing)
        return;
    s.closing = true;
    s.close_asked = true;
    if (s.close_handler) {
        s.close_handler();
        s.closing = false;
        return;
    }
    console::run_abort_releases();
    std::fflush(stdout);
    std::_Exit(0);
}

bool close_asked() { return st().close_asked; }

void set_lost_handler(void (*handler)()) { st().lost_handler = handler; }
bool is_lost() { return st().lost; }

void lost() {
    State& s = st();
    if (!s.lost) {
        s.lost = true;
        s.open = false;
        tell_driver();
        std::fprintf(stderr, "zulan: the display is gone (the window was destroyed or the X "
                             "server ended); releasing the supply\n");
        if (s.lost_handler)
            s.lost_handler();
    }
    console::run_abort_releases();
    std::fflush(stdout);
    std::_Exit(1);
}

bool write_png(const char* path) {
    State& s = st();
    if (!s.open)
        return false;
    return png_file::write_rgb(path, s.w, s.h, [&s](int y, uint8_t* out) {
        for (int x = 0; x < s.w; ++x)
            palette_rgb(s.fb[size_t(y) * s.w + x], &out[size_t(x) * 3]);
    });
}

uint8_t bios_mode() {
    if (!is_open())
        return 0x03;   // 80x25 colour text
    if (colours() == 256)
        return 0x13;
    switch (height()) {
    case 350: return 0x10;
    case 200: return 0x0E;
    default: return 0x12;
    }
}

} // namespace display
