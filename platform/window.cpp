// SPDX-License-Identifier: GPL-3.0-or-later
// The SDL2 window backend: the logical screen integer-scaled in a window titled "ZULAN",
// the changed rows of a frame copied into the window's own surface (shared memory with the X
// server) by our own scaling loop, with no renderer, so no OpenGL driver is ever loaded; and
// the window's events turned into the keystrokes, shift byte, pointer and buttons of the PC.
#include "platform/backend.h"

#include "platform/display.h"
#include "platform/mousedrv.h"
#include "platform/input.h"
#include "platform/keys.h"
#include "platform/options.h"
#include "platform/pacing.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace display {
namespace {

// The key-table name of an SDL key, by the symbol the layout gives; null for keys the PC
// program does not know.
const char* key_name(SDL_Keycode sym) {
    static char one[2];
    if (sym >= 32 && sym < 127 && sym != ' ') {
        one[0] = char(sym);
        one[1] = '\0';
        return one;
    }
    switch (sym) {
    case SDLK_RETURN: case SDLK_KP_ENTER: return "Enter";
    case SDLK_ESCAPE: return "Esc";
    case SDLK_TAB: return "Tab";
    case SDLK_BACKSPACE: return "Backspace";
    case SDLK_SPACE: return "Space";
    case SDLK_UP: return "Up";
    case SDLK_DOWN: return "Down";
    case SDLK_LEFT: return "Left";
    case SDLK_RIGHT: return "Right";
    case SDLK_HOME: return "Home";
    case SDLK_END: return "End";
    case SDLK_PAGEUP: return "PgUp";
    case SDLK_PAGEDOWN: return "PgDn";
    case SDLK_INSERT: return "Insert";
    case SDLK_DELETE: return "Delete";
    case SDLK_KP_MINUS: return "-";
    case SDLK_KP_PLUS: return "=";
    case SDLK_F1: return "F1"; case SDLK_F2: return "F2"; case SDLK_F3: return "F3";
    case SDLK_F4: return "F4"; case SDLK_F5: return "F5"; case SDLK_F6: return "F6";
    case SDLK_F7: return "F7"; case SDLK_F8: return "F8"; case SDLK_F9: return "F9";
    case SDLK_F10: return "F10";
    default: return nullptr;
    }
}

// The navigation key printed on a keypad digit or period key ("" for the 5, which has none);
// null for keys off the keypad. Whether the key types its digit is NumLock's, which the X
// server applies: the digit comes as text right after the key, the navigation key alone.
const char* keypad_navigation(SDL_Keycode sym) {
    switch (sym) {
    case SDLK_KP_0: return "Insert";
    case SDLK_KP_1: return "End";
    case SDLK_KP_2: return "Down";
    case SDLK_KP_3: return "PgDn";
    case SDLK_KP_4: return "Left";
    case SDLK_KP_5: return "";
    case SDLK_KP_6: return "Right";
    case SDLK_KP_7: return "Home";
    case SDLK_KP_8: return "Up";
    case SDLK_KP_9: return "PgUp";
    case SDLK_KP_PERIOD: return "Delete";
    default: return nullptr;
    }
}

uint8_t modifier_bit(SDL_Keycode sym) {
    switch (sym) {
    case SDLK_RSHIFT: return keys::RSHIFT;
    case SDLK_LSHIFT: return keys::LSHIFT;
    case SDLK_LCTRL: case SDLK_RCTRL: return keys::CTRL;
    case SDLK_LALT: case SDLK_RALT: return keys::ALT;
    default: return 0;
    }
}

// Xlib calls this when the connection to the X server is gone (the window destroyed from
// outside kills our connection too) and ends the process if it returns: it never does.
int x_connection_lost(::Display*) { lost(); }

// Ours in place of Xlib's default, which prints "X connection broken" and exits at once.
// Taken from the libX11 that SDL has loaded, so the program does not link X11 itself.
void catch_x_connection_loss() {
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (!x11)
        return;
    using Handler = int (*)(::Display*);
    using Setter = Handler (*)(Handler);
    if (auto set = reinterpret_cast<Setter>(dlsym(x11, "XSetIOErrorHandler")))
        set(&x_connection_lost);
    dlclose(x11);
}

// SDL tries a Wayland display after X; where none can be reached (no XDG_RUNTIME_DIR and no
// absolute WAYLAND_DISPLAY), libwayland's own complaint about XDG_RUNTIME_DIR would come
// on stderr before the one line that says what to do. The other drivers keep their order,
// and a driver the user names in SDL_VIDEODRIVER is left to SDL.
void skip_unreachable_wayland() {
    const char* asked = SDL_getenv("SDL_VIDEODRIVER");
    const char* socket = SDL_getenv("WAYLAND_DISPLAY");
    const char* runtime = SDL_getenv("XDG_RUNTIME_DIR");
    if ((asked && *asked) || (socket && *socket == '/') || (runtime && *runtime == '/'))
        return;
    std::string drivers;
    for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
        const char* d = SDL_GetVideoDriver(i);
        if (!d || std::strcmp(d, "wayland") == 0)
            continue;
        drivers += (drivers.empty() ? "" : ",") + std::string(d);
    }
    if (!drivers.empty())
        SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
}

class Window final : public Backend {
public:
    const char* name() const override { return "window"; }
    bool shows() const override { return window_ != nullptr; }
    bool has_events() const override { return video_; }

    bool open(int w, int h) override {
        if (!video_) {
            // The console's break and termination handlers stay in charge of the signals.
            SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
            // The window surface straight from the X server, never through a GL texture.
            SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
            skip_unreachable_wayland();
            if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
                std::fprintf(stderr,
                             "zulan: cannot open a window (%s); start zulan from a desktop "
                             "session, or set DISPLAY\n",
                             SDL_GetError());
                return false;
            }
            // Without a display SDL falls back to drivers that show nothing: a program
            // nobody can see is no window (unless SDL_VIDEODRIVER asked for one on purpose).
            const char* driver = SDL_GetCurrentVideoDriver();
            const char* asked = SDL_getenv("SDL_VIDEODRIVER");
            const bool invisible = driver && (std::strcmp(driver, "offscreen") == 0 ||
                                              std::strcmp(driver, "dummy") == 0);
            if (invisible && !(asked && *asked)) {
                SDL_QuitSubSystem(SDL_INIT_VIDEO);
                std::fprintf(stderr, "zulan: cannot open a window (no display found); start "
                                     "zulan from a desktop session, or set DISPLAY\n");
                return false;
            }
            video_ = true;
        }
        close();
        w_ = w;
        h_ = h;
        scale_ = choose_scale(w, h);
        window_ = SDL_CreateWindow("ZULAN", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                   w * scale_, h * scale_, SDL_WINDOW_SHOWN);
        if (!window_ || !SDL_GetWindowSurface(window_)) {
            std::fprintf(stderr, "zulan: cannot open a window (%s)\n", SDL_GetError());
            close();
            return false;
        }
        full_ = true;
        SDL_ShowCursor(SDL_DISABLE);   // the mouse driver draws its own
        x11_fd_ = -1;
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (SDL_GetWindowWMInfo(window_, &info) && info.subsystem == SDL_SYSWM_X11) {
            x11_fd_ = ConnectionNumber(info.info.x11.display);
            catch_x_connection_loss();
        }
        presented_ = true;
        SDL_StartTextInput();
        flags_ = 0;
        buttons_ = 0;
        shown_ = this;
        mousedrv::set_pointer_follower(&follow_driver);
        return true;
    }

    void close() override {
        x11_fd_ = -1;
        if (is_lost()) {
            // Nothing of the display is left to close, and asking the server would fail again.
            window_ = nullptr;
            return;
        }
        if (window_)
            SDL_DestroyWindow(window_);   // and its surface
        window_ = nullptr;
        if (video_)
            SDL_PumpEvents();   // let the window go from the screen now
    }

    void present(const uint32_t* rgb, int w, int h, const uint8_t* changed) override {
        if (!window_)
            return;
        SDL_Surface* surface = SDL_GetWindowSurface(window_);   // a new one after a resize
        if (!surface)
            return;
        if (surface != surface_) {
            surface_ = surface;
            full_ = true;
        }
        if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0)
            return;
        if (full_)
            SDL_FillRect(surface, nullptr, 0);   // a window larger than the screen: black
        // Bands of changed rows, each sent as one rectangle; bands a few rows apart are one.
        SDL_Rect rects[16];
        int n = 0;
        const int rows = std::min(h, surface->h / scale_);
        for (int y = 0; y < rows; ++y) {
            if (!full_ && !changed[y])
                continue;
            copy_row(surface, rgb + size_t(y) * w, w, y);
            const int top = y * scale_;
            if (n > 0 && top - (rects[n - 1].y + rects[n - 1].h) <= 8 * scale_) {
                rects[n - 1].h = top + scale_ - rects[n - 1].y;
            } else if (n < 16) {
                rects[n++] = SDL_Rect{0, top, std::min(w * scale_, surface->w), scale_};
            } else {
                rects[n - 1].h = top + scale_ - rects[n - 1].y;
            }
        }
        if (SDL_MUSTLOCK(surface))
            SDL_UnlockSurface(surface);
        if (full_)
            SDL_UpdateWindowSurface(window_);
        else if (n > 0)
            SDL_UpdateWindowSurfaceRects(window_, rects, n);
        full_ = false;
        presented_ = true;
    }

    // Fetching from the X server costs several system calls even when nothing came, and the
    // poll points ask often. On X11 the connection itself says whether
    // anything came: fetch when it has data, after a frame was presented (Xlib may have read
    // events meanwhile), and every upkeep time for SDL's own upkeep; otherwise only take what
    // SDL's queue already holds. Elsewhere fetch every time, once per call.
    void pump() override {
        if (!video_)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (x11_fd_ >= 0 && !ready_ && !presented_ && now - last_fetch_ < pacing::upkeep_time) {
            if (!looked_) {
                pollfd p{x11_fd_, POLLIN, 0};
                ready_ = ::poll(&p, 1, 0) > 0;
            }
        } else if (x11_fd_ < 0 && fetched_) {
            // SDL_WaitEventTimeout has just fetched.
        } else {
            ready_ = true;
        }
        if (ready_) {
            SDL_PumpEvents();
            last_fetch_ = now;
        }
        ready_ = presented_ = looked_ = fetched_ = false;
        SDL_Event e;
        while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0)
            translate(e);
        release_keypad();   // the key's text, if any, came in the same fetch
    }

    int wait(long microseconds, int also) override {
        // Whole milliseconds, rounded up: a wait cut short by its fraction would be followed
        // at once by another of a whole millisecond (a delay's last 0.003 ms, say).
        int ms = int((microseconds + 999) / 1000);
        if (ms < 1)
            ms = 1;
        if (x11_fd_ >= 0 && window_ && !presented_) {
            pollfd p[2] = {{x11_fd_, POLLIN, 0}, {also, POLLIN, 0}};
            ::poll(p, also >= 0 ? 2 : 1, ms);
            ready_ = p[0].revents != 0;
            looked_ = true;
            return also >= 0 ? p[1].revents : 0;
        }
        if (also >= 0) {
            // SDL's own wait cannot watch the line: the line is watched in short steps, and
            // the next pump fetches from the window.
            pollfd p{also, POLLIN, 0};
            ::poll(&p, 1, window_ ? std::min(ms, 4) : ms);
            return p.revents;
        }
        if (!window_) {
            SDL_Delay(Uint32(ms));
            return 0;
        }
        SDL_WaitEventTimeout(nullptr, ms);
        fetched_ = true;
        return 0;
    }

private:
    // The real pointer to where the driver put the drawn one, when it is over our window
    // (a pointer elsewhere on the desktop is not ours to take). Its motion event follows.
    static void follow_driver(int x, int y) {
        Window* w = shown_;
        if (!w || !w->window_ || SDL_GetMouseFocus() != w->window_)
            return;
        SDL_WarpMouseInWindow(w->window_, x * w->scale_ + w->scale_ / 2,
                              y * w->scale_ + w->scale_ / 2);
    }

    // --scale N, else 2 when twice the screen fits the desktop, else 1.
    int choose_scale(int w, int h) {
        const std::string given = options::value("--scale");
        if (!given.empty()) {
            const int n = std::atoi(given.c_str());
            if (n >= 1 && n <= 8)
                return n;
            std::fprintf(stderr, "zulan: --scale takes 1 to 8; using 1\n");
            return 1;
        }
        SDL_Rect usable;
        if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w >= 2 * w && usable.h >= 2 * h)
            return 2;
        return 1;
    }

    // One row of the frame into the surface, each pixel scale_ x scale_ (nearest neighbour).
    // The surface's 32-bit layout is taken as it comes; other depths go through SDL's blit.
    void copy_row(SDL_Surface* surface, const uint32_t* src, int w, int y) {
        const SDL_PixelFormat* f = surface->format;
        const int width = std::min(w, surface->w / scale_);
        auto* pixels = static_cast<uint8_t*>(surface->pixels);
        if (f->BytesPerPixel != 4) {
            SDL_Surface* one = SDL_CreateRGBSurfaceWithFormatFrom(
                const_cast<uint32_t*>(src), w, 1, 32, w * 4, SDL_PIXELFORMAT_RGB888);
            if (!one)
                return;
            for (int r = 0; r < scale_; ++r) {
                SDL_Rect from{0, 0, width, 1}, to{0, y * scale_ + r, width * scale_, 1};
                SDL_BlitScaled(one, &from, surface, &to);
            }
            SDL_FreeSurface(one);
            return;
        }
        const int scale = scale_;
        auto* first = reinterpret_cast<uint32_t*>(pixels + size_t(y) * scale * surface->pitch);
        const bool native = f->Rmask == 0xFF0000 && f->Gmask == 0xFF00 && f->Bmask == 0xFF;
        if (native && scale == 1) {
            std::memcpy(first, src, size_t(width) * 4);
            return;
        }
        const uint32_t rl = f->Rloss, rs = f->Rshift, gl = f->Gloss, gs = f->Gshift;
        const uint32_t bl = f->Bloss, bs = f->Bshift, am = f->Amask;
        uint32_t* out = first;
        for (int x = 0; x < width; ++x) {
            uint32_t p = src[x];
            if (!native)
                p = (((p >> 16) & 0xFF) >> rl << rs) | (((p >> 8) & 0xFF) >> gl << gs) |
                    ((p & 0xFF) >> bl << bs) | am;
            if (scale == 2) {
                out[0] = out[1] = p;
                out += 2;
            } else {
                for (int k = 0; k < scale; ++k)
                    *out++ = p;
            }
        }
        for (int r = 1; r < scale; ++r)
            std::memcpy(pixels + (size_t(y) * scale + r) * surface->pitch, first,
                        size_t(width) * scale * 4);
    }

    // A keypad key that gave no digit is its navigation key.
    void release_keypad() {
        if (!keypad_held_)
            return;
        keypad_held_ = false;
        input::key(keypad_ascii_, keypad_scan_);
    }

    void set_flags(uint8_t f) {
        if (f == flags_)
            return;
        flags_ = f;
        input::modifiers(f);
    }

    // The one translation from window events to the PC's: keystrokes through the key table,
    // the shift byte, the pointer in screen pixels, the buttons, the close button.
    void translate(const SDL_Event& e) {
        if (e.type != SDL_TEXTINPUT)
            release_keypad();
        switch (e.type) {
        case SDL_QUIT:
            request_close();
            return;
        case SDL_WINDOWEVENT:
            if (e.window.event == SDL_WINDOWEVENT_CLOSE)
                request_close();
            else if (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
                     e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                full_ = true;   // the server lost the picture, or the surface is new
                touch();
            }
            else if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST)
                set_flags(0);   // keys let go elsewhere are never reported here
            return;
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            const SDL_Keycode sym = e.key.keysym.sym;
            if (const uint8_t bit = modifier_bit(sym)) {
                set_flags(e.type == SDL_KEYDOWN ? uint8_t(flags_ | bit) : uint8_t(flags_ & ~bit));
                return;
            }
            if (e.type == SDL_KEYUP)
                return;
            if ((flags_ & keys::CTRL) && (sym == SDLK_c || sym == SDLK_PAUSE)) {
                std::raise(SIGINT);   // Ctrl+C, Ctrl+Break: the console's break handling
                return;
            }
            const char* keypad = keypad_navigation(sym);
            const char* name = keypad ? keypad : key_name(sym);
            const keys::Key* k = name ? keys::find(name) : nullptr;
            if (!k)
                return;
            if (keypad) {
                // Held until the next event: text from the same key means NumLock typed a
                // digit, and the navigation key is dropped.
                uint8_t ascii, scan;
                if (keys::code(*k, flags_, &ascii, &scan)) {
                    keypad_held_ = true;
                    keypad_ascii_ = ascii;
                    keypad_scan_ = scan;
                }
                return;
            }
            // Printable keys without Ctrl or Alt come as text, in the layout's characters.
            const bool printable = k->plain >= 32;
            if (printable && !(flags_ & (keys::CTRL | keys::ALT)))
                return;
            uint8_t ascii, scan;
            if (keys::code(*k, flags_, &ascii, &scan))
                input::key(ascii, scan);
            return;
        }
        case SDL_TEXTINPUT: {
            if (e.text.text[0])
                keypad_held_ = false;   // the keypad key typed its digit
            if (flags_ & (keys::CTRL | keys::ALT))
                return;
            for (const char* p = e.text.text; *p; ++p) {
                bool shift;
                if (const keys::Key* k = keys::for_char(*p, &shift))
                    input::key(static_cast<uint8_t>(*p), k->scan);
            }
            return;
        }
        case SDL_MOUSEMOTION:
            input::motion(e.motion.x / scale_, e.motion.y / scale_);
            return;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            const int bit = e.button.button == SDL_BUTTON_LEFT ? 1
                          : e.button.button == SDL_BUTTON_RIGHT ? 2
                          : e.button.button == SDL_BUTTON_MIDDLE ? 4 : 0;
            if (!bit)
                return;
            input::motion(e.button.x / scale_, e.button.y / scale_);
            buttons_ = e.type == SDL_MOUSEBUTTONDOWN ? buttons_ | bit : buttons_ & ~bit;
            // A fast click's press and release come in one fetch: the release waits until
            // the program has taken in the press, as the PC saw a person's click.
            if (e.type == SDL_MOUSEBUTTONDOWN)
                input::buttons(buttons_);
            else
                input::release(buttons_);
            return;
        }
        default:
            return;
        }
    }

    static inline Window* shown_ = nullptr;   // the one window backend, once it opened
    bool video_ = false;
    int x11_fd_ = -1;          // the X server connection, when the window is on X11
    bool ready_ = false;       // the connection had data at the last look
    bool looked_ = false;      // a wait looked at the connection since the last pump
    bool presented_ = false;   // a frame went out since the last fetch
    bool fetched_ = false;     // SDL_WaitEventTimeout fetched since the last pump
    std::chrono::steady_clock::time_point last_fetch_{};
    SDL_Window* window_ = nullptr;
    SDL_Surface* surface_ = nullptr;   // the window's, owned by SDL; compared, never freed
    bool full_ = false;                // the next frame goes out whole
    int w_ = 0, h_ = 0, scale_ = 1;
    uint8_t flags_ = 0;
    int buttons_ = 0;
    bool keypad_held_ = false;            // a keypad key waiting to see whether text follows
    uint8_t keypad_ascii_ = 0, keypad_scan_ = 0;
};

} // namespace

Backend* make_window_backend() { return new Window; }

} // namespace display
