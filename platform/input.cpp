// The input layer: event queues per device, the rules that hand them to a polling program,
// the BIOS keyboard buffer and shift byte, kbhit/getch and the poll point.
#include "platform/input.h"

#include "platform/display.h"
#include "platform/driver.h"
#include "platform/runtime.h"
#include "platform/script.h"

#include <chrono>
#include <deque>

namespace input {
namespace {

using clock_type = std::chrono::steady_clock;

struct Event {
    enum Kind { Key, Mods, Motion, Buttons } kind;
    int a, b;   // Buttons: b is 1 for a release held until the press was taken in (release())
};

// A device stops at a change until the program read the state, or until the timeout: at
// least 100 ms and 50 busy passes, so a loop that never reads it is not stalled for long
// but a program busy elsewhere (in a delay, on the serial line) loses nothing.
struct Gate {
    bool closed = false;
    bool read = false;
    clock_type::time_point since{};
    unsigned long passes_at = 0;
};

struct State {
    std::deque<Event> keyboard, mouse;
    Gate kgate, mgate;
    Gate release_hold;           // a modifier release waiting for the keys typed with it
    uint16_t bios[16];
    int head = 0, count = 0;
    int pending_scan = -1;       // second byte of an extended key already half read
    uint8_t flags = 0;
    unsigned long passes = 0;
    unsigned long taken = 0;
    unsigned long looks = 0;
    bool in_poll = false;
    // Since the last button change was taken: 0 not read yet, 1 read, 2 read and then the
    // program slept.
    int button_seen = 2;
};

State s;

bool timed_out(const Gate& g) {
    return s.passes - g.passes_at >= 50 &&
           clock_type::now() - g.since >= std::chrono::milliseconds(100);
}

// True when the gate lets the next event through.
bool open(Gate& g) {
    if (!g.closed)
        return true;
    if (g.read || timed_out(g)) {
        g.closed = false;
        return true;
    }
    return false;
}

void close(Gate& g) {
    g.closed = true;
    g.read = false;
    g.since = clock_type::now();
    g.passes_at = s.passes;
}

void take_keyboard() {
    while (!s.keyboard.empty() && open(s.kgate)) {
        const Event e = s.keyboard.front();
        if (e.kind == Event::Key) {
            if (s.count == 16)
                return;   // the program reads the buffer first
            s.bios[(s.head + s.count) % 16] = uint16_t(e.b << 8 | e.a);
            ++s.count;
        } else {
            // A modifier let go waits while keys typed with it are unread: a loop that reads
            // the key and then asks for Alt still sees Alt held.
            // The hold ends when those keys are read and the shift state was read once more.
            const bool release = (s.flags & ~e.a) != 0;
            if (release && (s.count > 0 || s.release_hold.closed)) {
                if (!s.release_hold.closed)
                    close(s.release_hold);
                const bool seen = s.count == 0 && s.release_hold.read;
                if (!seen && !timed_out(s.release_hold))
                    return;
            }
            s.release_hold.closed = false;
            s.flags = uint8_t(e.a);
            close(s.kgate);
        }
        s.keyboard.pop_front();
        ++s.taken;
    }
}

// A held release waits until the program read the press and then slept: a loop waiting
// while the button is down has taken the press in. A loop that never sleeps has it after
// 100 ms.
bool held(const Event& e) {
    if (e.kind != Event::Buttons || e.b == 0 || s.button_seen == 2)
        return false;
    return !(s.button_seen == 1 &&
             clock_type::now() - s.mgate.since >= std::chrono::milliseconds(100)) &&
           !timed_out(s.mgate);
}

void take_mouse() {
    while (!s.mouse.empty() && open(s.mgate) && !held(s.mouse.front())) {
        const Event e = s.mouse.front();
        s.mouse.pop_front();
        ++s.taken;
        if (e.kind == Event::Motion) {
            mousedrv::motion(e.a, e.b);
        } else {
            mousedrv::buttons(e.a);
            close(s.mgate);
            s.button_seen = 0;
        }
    }
}

} // namespace

void key(uint8_t ascii, uint8_t scan) { s.keyboard.push_back({Event::Key, ascii, scan}); }
void modifiers(uint8_t flags) { s.keyboard.push_back({Event::Mods, flags, 0}); }
void buttons(int mask) { s.mouse.push_back({Event::Buttons, mask, 0}); }
void release(int mask) { s.mouse.push_back({Event::Buttons, mask, 1}); }

void motion(int x, int y) {
    // Consecutive motions are one: only the latest position matters.
    if (!s.mouse.empty() && s.mouse.back().kind == Event::Motion) {
        s.mouse.back().a = x;
        s.mouse.back().b = y;
        return;
    }
    s.mouse.push_back({Event::Motion, x, y});
}

void shift_state_read() {
    s.kgate.read = true;
    if (s.count == 0)
        s.release_hold.read = true;
}
void mouse_state_read() {
    s.mgate.read = true;
    if (s.button_seen == 0)
        s.button_seen = 1;
}

void slept() {
    if (s.button_seen == 1)
        s.button_seen = 2;
}
void busy_pass() { ++s.passes; }

void take() {
    take_keyboard();
    take_mouse();
}

bool pending() {
    return !s.keyboard.empty() || !s.mouse.empty() || s.count > 0 || s.pending_scan >= 0;
}
unsigned long taken() { return s.taken; }
unsigned long keyboard_looks() { return s.looks; }

bool unread(unsigned long looks) {
    if (!s.mouse.empty() || s.pending_scan >= 0)
        return true;
    const bool looked = s.looks != looks;
    if (!s.keyboard.empty() && (s.count < 16 || looked))
        return true;
    return s.count > 0 && looked;
}
int buffered() { return s.count; }
uint8_t shift_flags() { return s.flags; }

void poll_point() {
    if (s.in_poll)
        return;   // a close handler or a script action drawing from inside a poll
    s.in_poll = true;
    end_if_signalled();
    display::poll();
    script::step();
    take();
    s.in_poll = false;
}

void reset() {
    s.keyboard.clear();
    s.mouse.clear();
    s.kgate = Gate{};
    s.mgate = Gate{};
    s.button_seen = 2;
    s.release_hold = Gate{};
    s.head = s.count = 0;
    s.pending_scan = -1;
    s.flags = 0;
}

bool key_waiting() { return s.count > 0 || s.pending_scan >= 0; }

int read_key() {
    if (s.pending_scan >= 0) {
        const int c = s.pending_scan;
        s.pending_scan = -1;
        return c;
    }
    if (s.count == 0)
        return -1;
    const uint16_t e = s.bios[s.head];
    s.head = (s.head + 1) % 16;
    --s.count;
    const int ascii = e & 0xFF;
    if (ascii == 0)
        s.pending_scan = e >> 8;
    take();   // room in the buffer: waiting keys move up
    return ascii;
}

} // namespace input

int kbhit() {
    ++input::s.looks;
    input::busy_pass();
    input::poll_point();
    return input::key_waiting() ? 1 : 0;
}

int getch() {
    ++input::s.looks;
    for (;;) {
        const int c = input::read_key();
        if (c >= 0)
            return c;
        input::busy_pass();
        script::idle_pass();
        input::poll_point();
        if (!input::key_waiting())
            display::wait(1000);
    }
}

uint8_t bios_shift_flags() {
    input::poll_point();
    input::shift_state_read();
    return input::shift_flags();
}
