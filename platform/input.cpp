// SPDX-License-Identifier: GPL-3.0-or-later
// The input layer: one queue of every device's events, the rules that hand them to a polling
// program, the BIOS keyboard buffer and shift byte. It calls no one but the mouse driver.
#include "platform/input.h"

#include "platform/mousedrv.h"
#include "platform/keys.h"
#include "platform/pacing.h"

#include <chrono>
#include <deque>

namespace input {
namespace {

using clock_type = std::chrono::steady_clock;

struct Event {
    enum Kind { Key, Mods, Motion, Buttons } kind;
    int a, b;   // Buttons: b is 1 for a release held until the press was taken in (release())
};

// The queue stops at a gate (a button change; Alt or Ctrl going down) until the program read
// that state, or until the timeout (pacing's gate time and gate passes), so a loop that never
// reads it is not stalled for long but a program busy elsewhere (in a delay, on the serial
// line) loses nothing.
struct Gate {
    bool closed = false;
    bool read = false;
    clock_type::time_point since{};
    unsigned long passes_at = 0;
};

// A keystroke in the BIOS buffer, with the shift state it was typed with.
struct Entry {
    uint16_t code;
    uint8_t flags;
};

struct State {
    std::deque<Event> queue;     // every device's events, in the order they happened
    Gate mgate;                  // a button change not yet read stops the queue
    Gate agate;                  // so does Alt or Ctrl going down, until the shift state is read
    Entry bios[16];
    int head = 0, count = 0;
    int pending_scan = -1;       // second byte of an extended key already half read
    uint8_t flags = 0;           // the shift state after the last modifier change taken
    int after_read = -1;         // the state of the key read last, until the program reads it
    // Modifier changes with no key typed since (an Alt or Shift pressed and let go alone):
    // each is shown until the program has read it once, or the gate time and passes went by.
    struct Shown {
        uint8_t flags;
        clock_type::time_point since;
        unsigned long passes_at;
    };
    std::deque<Shown> changes;
    // The keyboard's progress: when the buffer last got its first key or gave one up.
    clock_type::time_point kb_since{};
    unsigned long kb_passes = 0;
    unsigned long passes = 0;
    unsigned long taken = 0;
    unsigned long looks = 0;
    // Since the last button change was taken: 0 not read yet, 1 read, 2 read and then the
    // program slept.
    int button_seen = 2;
};

State s;

bool timed_out(const Gate& g) {
    return s.passes - g.passes_at >= pacing::gate_passes &&
           clock_type::now() - g.since >= pacing::gate_time;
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

void keyboard_progress() {
    s.kb_since = clock_type::now();
    s.kb_passes = s.passes;
}

bool keys_unread() { return s.count > 0 || s.pending_scan >= 0; }

// The program reads no keys: none for the gate time and passes while some wait. A loop
// that never looks at the keyboard leaves them in the buffer, as on the PC.
bool keyboard_stalled() {
    return s.passes - s.kb_passes >= pacing::gate_passes &&
           clock_type::now() - s.kb_since >= pacing::gate_time;
}

// A held release waits until the program read the press and then slept: a loop waiting
// while the button is down has taken the press in. A loop that never sleeps has it after
// the gate time.
bool held(const Event& e) {
    if (e.kind != Event::Buttons || e.b == 0 || s.button_seen == 2)
        return false;
    return !(s.button_seen == 1 &&
             clock_type::now() - s.mgate.since >= pacing::gate_time) &&
           !timed_out(s.mgate);
}

// Takes one mouse event, when its rules let it; false when it must wait.
bool take_mouse(const Event& e) {
    if (e.kind == Event::Motion) {
        mousedrv::motion(e.a, e.b);
        return true;
    }
    // A button waits for the keys typed before it, while the program reads keys.
    if (held(e) || (keys_unread() && !keyboard_stalled()))
        return false;
    mousedrv::buttons(e.a);
    close(s.mgate);
    s.button_seen = 0;
    return true;
}

void take_all() {
    while (!s.queue.empty() && open(s.mgate) && open(s.agate)) {
        const Event e = s.queue.front();
        if (e.kind == Event::Key) {
            if (s.count == 16) {
                // A full buffer holds only the keyboard: the pointer goes on past the keys
                // that wait, and a button too once the program reads no keys (on the PC
                // those keys were lost).
                for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
                    if (it->kind == Event::Motion || it->kind == Event::Buttons) {
                        if (take_mouse(*it)) {
                            s.queue.erase(it);
                            ++s.taken;
                        }
                        break;
                    }
                }
                return;
            }
            if (s.count == 0)
                keyboard_progress();
            s.bios[(s.head + s.count) % 16] = Entry{uint16_t(e.b << 8 | e.a), s.flags};
            ++s.count;
            s.changes.clear();   // the key carries the state it was typed with
        } else if (e.kind == Event::Mods) {
            // Loops ask for Alt (and Ctrl) before they look at the keyboard, and a person's
            // Alt is down a while before the letter: the keys after it wait until the
            // program has seen it. Shift only changes the characters, which the keys carry.
            if (e.a & ~s.flags & (keys::ALT | keys::CTRL))
                close(s.agate);
            s.flags = uint8_t(e.a);
            if (s.changes.size() == 16)
                s.changes.pop_front();
            s.changes.push_back({s.flags, clock_type::now(), s.passes});
        } else if (!take_mouse(e)) {
            return;
        }
        s.queue.pop_front();
        ++s.taken;
    }
}

} // namespace

void key(uint8_t ascii, uint8_t scan) { s.queue.push_back({Event::Key, ascii, scan}); }
void modifiers(uint8_t flags) { s.queue.push_back({Event::Mods, flags, 0}); }
void buttons(int mask) { s.queue.push_back({Event::Buttons, mask, 0}); }
void release(int mask) { s.queue.push_back({Event::Buttons, mask, 1}); }

void motion(int x, int y) {
    // Consecutive motions are one: only the latest position matters.
    if (!s.queue.empty() && s.queue.back().kind == Event::Motion) {
        s.queue.back().a = x;
        s.queue.back().b = y;
        return;
    }
    s.queue.push_back({Event::Motion, x, y});
}

// The shift state the program sees: that of the first key waiting in the buffer while it
// waits (at most the gate time and passes, so a loop that leaves keys typed with Alt unread
// while Alt is held gets them); then that of the key read last, until read once; then each
// modifier change made without a key, until read once; then the keyboard's own.
uint8_t shift_flags() {
    if (s.count > 0 && !keyboard_stalled())
        return s.bios[s.head].flags;
    if (s.after_read >= 0)
        return uint8_t(s.after_read);
    while (!s.changes.empty()) {
        const auto& c = s.changes.front();
        if (s.passes - c.passes_at < pacing::gate_passes ||
            clock_type::now() - c.since < pacing::gate_time)
            return c.flags;
        s.changes.pop_front();
    }
    return s.flags;
}

void shift_state_read() {
    s.agate.read = true;
    if (s.count > 0 && !keyboard_stalled())
        return;
    if (s.after_read >= 0)
        s.after_read = -1;
    else if (!s.changes.empty())
        s.changes.pop_front();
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

void take() { take_all(); }

bool pending() { return !s.queue.empty() || keys_unread(); }

bool operator_waiting() {
    if (keys_unread() || s.button_seen == 0)
        return true;
    for (const Event& e : s.queue)
        if (e.kind == Event::Key || e.kind == Event::Buttons)
            return true;
    return false;
}
unsigned long taken() { return s.taken; }
unsigned long keyboard_looks() { return s.looks; }

bool unread(unsigned long looks) {
    if (s.pending_scan >= 0)
        return true;
    const bool looked = s.looks != looks;
    // Keyboard events behind a full buffer wait for a loop that reads it; the mouse's pass.
    const bool keyboard_waits = s.count == 16 && !looked;
    for (const Event& e : s.queue)
        if (!keyboard_waits || e.kind == Event::Motion || e.kind == Event::Buttons)
            return true;
    return s.count > 0 && looked;
}
int buffered() { return s.count; }

void reset() {
    s.queue.clear();
    s.mgate = Gate{};
    s.agate = Gate{};
    s.button_seen = 2;
    s.head = s.count = 0;
    s.pending_scan = -1;
    s.flags = 0;
    s.after_read = -1;
    s.changes.clear();
}

void look() { ++s.looks; }

bool key_waiting() { return s.count > 0 || s.pending_scan >= 0; }

int read_key() {
    if (s.pending_scan >= 0) {
        const int c = s.pending_scan;
        s.pending_scan = -1;
        return c;
    }
    if (s.count == 0)
        return -1;
    const Entry e = s.bios[s.head];
    s.head = (s.head + 1) % 16;
    --s.count;
    // Its shift state outlasts it until read once: a loop that reads the key and then asks
    // for Alt sees Alt held, as it was when the key went down.
    s.after_read = e.flags != s.flags ? e.flags : -1;
    keyboard_progress();
    const int ascii = e.code & 0xFF;
    if (ascii == 0)
        s.pending_scan = e.code >> 8;
    take();   // room in the buffer: waiting keys move up
    return ascii;
}

} // namespace input
