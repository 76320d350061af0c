// SPDX-License-Identifier: GPL-3.0-or-later
// Scripted input: the script's commands, the idle rule, and the input they queue.
#include "platform/script.h"

#include "platform/console.h"
#include "platform/display.h"
#include "platform/input.h"
#include "platform/keys.h"
#include "platform/options.h"
#include "platform/pacing.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace script {
namespace {

using steady = std::chrono::steady_clock;

constexpr std::chrono::milliseconds default_quiet = pacing::quiet_time;
constexpr auto idle_timeout = pacing::idle_timeout;

// Wait and Quiet run without the program being idle; each of the others is held by advance() until
// idle() is true.
enum class Op { Key, Text, Move, Press, Release, Click, DoubleClick, Idle, Wait, Snapshot, Close,
                Quiet };

// What a, b and c hold depends on op: a and b are x and y for Move and the clicks, a is
// milliseconds for Wait and Quiet, and c is the button, 1 left or 2 right. arg is a key name, the
// text or a file name.
struct Command {
    int line;
    Op op;
    std::string arg;
    int a = 0, b = 0, c = 1;
};

struct State {
    std::vector<Command> commands;
    std::string name;
    size_t next = 0;
    bool loaded = false;
    bool close_at_end = false;
    bool closed = false;
    bool options_seen = false;
    // Set while advance() is at work: a command that leads back to a pass must not start the next
    // one inside it.
    bool advancing = false;
    // The idle rule's watch.
    unsigned long streak = 0;
    unsigned long seen_taken = 0, seen_changes = 0;
    unsigned long looks_at_quiet = 0;   // the keyboard looks when the quiet time began
    steady::time_point quiet_since = steady::now();
    // The command being waited for.
    bool waiting = false;
    steady::time_point wait_start{}, wait_until{};
    std::chrono::milliseconds quiet_time = default_quiet;
};

State s;

int mouse_x = 0, mouse_y = 0, mouse_buttons = 0;

// Starts the idle rule over: its pass count, its quiet time and its mark of keyboard looks must
// restart together, since idle() judges all three.
void activity() {
    s.streak = 0;
    s.quiet_since = steady::now();
    s.looks_at_quiet = input::keyboard_looks();
}

// Notices input taken and drawing since the last look.
void watch() {
    const unsigned long t = input::taken(), c = display::changes();
    if (t != s.seen_taken || c != s.seen_changes) {
        s.seen_taken = t;
        s.seen_changes = c;
        activity();
    }
}

[[noreturn]] void fail(const Command& c, const std::string& what) {
    std::fprintf(stderr, "zulan: %s line %d: %s\n", s.name.c_str(), c.line, what.c_str());
    // _Exit need not flush stdio buffers and runs no atexit functions, so output is flushed and
    // devices are released by hand first. Status 2 is the one --help gives for a script fault.
    std::fflush(stdout);
    console::run_abort_releases();
    std::_Exit(2);
}

int parse_button(const std::string& w) {
    if (w.empty() || w == "left") return 1;
    if (w == "right") return 2;
    return 0;
}

// A key with modifiers, "alt+r", "shift+Tab": the modifiers go down, the key, then up.
bool queue_key(const std::string& key_name) {
    uint8_t mods = 0;
    std::string rest = key_name;
    for (;;) {
        const size_t plus = rest.find('+');
        // A plus sign at the very end is the key itself: "ctrl++" splits at 4 into "ctrl" and "+",
        // and the second look stops there.
        if (plus == std::string::npos || plus + 1 >= rest.size())
            break;
        std::string m = rest.substr(0, plus);
        for (char& ch : m)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (m == "alt") mods |= keys::ALT;
        else if (m == "ctrl") mods |= keys::CTRL;
        else if (m == "shift") mods |= keys::LSHIFT;
        else return false;
        rest = rest.substr(plus + 1);
    }
    const keys::Key* k = keys::find(rest.c_str());
    if (!k)
        return false;
    uint8_t ascii = 0, scan = 0;
    // A known key may give no code with these modifiers; then only the modifiers go down and up,
    // and the call still succeeds.
    const bool gives = keys::code(*k, mods, &ascii, &scan);
    if (mods)
        input::modifiers(mods);
    if (gives)
        input::key(ascii, scan);
    if (mods)
        input::modifiers(0);
    return true;
}

// On a fault, out already holds the commands before it, so load_text() hands in a list of its own
// and leaves the loaded script alone.
bool parse(const std::string& text, std::vector<Command>& out, std::string* error) {
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    auto bad = [&](const std::string& what) {
        if (error)
            *error = "line " + std::to_string(number) + ": " + what;
        return false;
    };
    while (std::getline(in, raw)) {
        ++number;
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        size_t start = raw.find_first_not_of(" \t");
        if (start == std::string::npos || raw[start] == '#')
            continue;
        std::string line = raw.substr(start);
        std::istringstream words(line);
        std::string word;
        words >> word;
        Command c{number, Op::Idle, "", 0, 0, 1};
        auto ints = [&](int n) {
            int v[3] = {0, 0, 0};
            for (int i = 0; i < n; ++i)
                if (!(words >> v[i]))
                    return false;
            c.a = v[0];
            c.b = v[1];
            return true;
        };
        std::string extra;
        if (word == "key" || word == "alt") {
            c.op = Op::Key;
            if (!(words >> c.arg))
                return bad("key needs a name");
            if (word == "alt")
                c.arg = "alt+" + c.arg;
        } else if (word == "text") {
            c.op = Op::Text;
            // Taken from line, not word by word, so blanks inside and after the text are kept. The
            // search starts at 4, just past "text".
            const size_t at = line.find_first_not_of(" \t", 4);
            c.arg = at == std::string::npos ? "" : line.substr(at);
            for (char ch : c.arg) {
                bool shift;
                if (!keys::for_char(ch, &shift))
                    return bad(std::string("no key types '") + ch + "'");
            }
        } else if (word == "move") {
            c.op = Op::Move;
            if (!ints(2))
                return bad("move needs X Y");
        } else if (word == "press" || word == "release") {
            c.op = word == "press" ? Op::Press : Op::Release;
            std::string b;
            words >> b;
            if (!(c.c = parse_button(b)))
                return bad("button is left or right");
        } else if (word == "click" || word == "doubleclick") {
            c.op = word == "click" ? Op::Click : Op::DoubleClick;
            if (!ints(2))
                return bad(word + " needs X Y");
            std::string b;
            words >> b;
            if (!(c.c = parse_button(b)))
                return bad("button is left or right");
        } else if (word == "idle") {
            c.op = Op::Idle;
        } else if (word == "wait") {
            c.op = Op::Wait;
            if (!ints(1) || c.a < 0)
                return bad("wait needs milliseconds");
        } else if (word == "snapshot") {
            c.op = Op::Snapshot;
            if (!(words >> c.arg))
                return bad("snapshot needs a file name");
        } else if (word == "close") {
            c.op = Op::Close;
        } else if (word == "quiet") {
            c.op = Op::Quiet;
            if (!ints(1) || c.a < 1 || c.a > 1000)
                return bad("quiet needs 1 to 1000 milliseconds");
        } else {
            return bad("unknown command \"" + word + "\"");
        }
        if (c.op != Op::Text && words >> extra)
            return bad("unexpected \"" + extra + "\"");
        // Only the key behind the modifiers is looked up, split as in queue_key(), so a misspelt
        // key name is found at loading rather than in mid-run.
        if (c.op == Op::Key) {
            std::string key_name = c.arg;
            size_t plus;
            while ((plus = key_name.find('+')) != std::string::npos && plus + 1 < key_name.size())
                key_name = key_name.substr(plus + 1);
            if (!keys::find(key_name.c_str()))
                return bad("unknown key \"" + c.arg + "\"");
        }
        out.push_back(c);
    }
    return true;
}

void run(const Command& c) {
    switch (c.op) {
    case Op::Key:
        if (!key(c.arg))
            fail(c, "unknown key \"" + c.arg + "\"");
        break;
    case Op::Text: text(c.arg); break;
    case Op::Move: move(c.a, c.b); break;
    case Op::Press: press(c.c); break;
    case Op::Release: release(c.c); break;
    case Op::Click: click(c.a, c.b, c.c); break;
    // Both clicks are queued at once; advance() checks for idle only before the command, so no
    // quiet time is waited for between them.
    case Op::DoubleClick:
        click(c.a, c.b, c.c);
        click(c.a, c.b, c.c);
        break;
    case Op::Snapshot:
        if (!display::write_png(c.arg.c_str()))
            fail(c, "cannot write the snapshot " + c.arg);
        break;
    case Op::Close: display::request_close(); break;
    case Op::Quiet: s.quiet_time = std::chrono::milliseconds(c.a); break;
    case Op::Idle:
    case Op::Wait: break;
    }
}

// Runs what may run now; from the passes of loops that wait for input.
void advance() {
    if (!s.loaded || s.advancing)
        return;
    s.advancing = true;
    while (s.next < s.commands.size()) {
        const Command& c = s.commands[s.next];
        const auto now = steady::now();
        // The first look at a command starts its clock, so "wait 500" counts from the moment it
        // came up, not from loading. For other commands wait_until is set but not read.
        if (!s.waiting) {
            s.waiting = true;
            s.wait_start = now;
            s.wait_until = now + std::chrono::milliseconds(c.a);
        }
        if (c.op == Op::Wait || c.op == Op::Quiet) {
            if (c.op == Op::Wait && now < s.wait_until)
                break;
        } else if (!idle()) {
            if (now - s.wait_start > idle_timeout)
                fail(c, "the program did not become idle within 30 s");
            break;
        }
        s.waiting = false;
        ++s.next;
        run(c);
        // Restarting the idle rule after each command makes the next one wait for this one's
        // effect. So one call goes on only through Quiet and a Wait whose time is up, such as
        // "wait 0".
        activity();
    }
    // The close waits for idle once more, so that the last command's effect can be taken in and
    // drawn. closed is set before the request, so it is made once.
    if (s.next >= s.commands.size() && s.close_at_end && !s.closed && idle()) {
        s.closed = true;
        s.advancing = false;
        display::request_close();
        return;
    }
    s.advancing = false;
}

} // namespace

bool load_text(const std::string& text, std::string* error, bool close_at_end,
               const std::string& name) {
    std::vector<Command> commands;
    if (!parse(text, commands, error))
        return false;
    s.commands = std::move(commands);
    s.name = name;
    s.next = 0;
    s.loaded = true;
    s.close_at_end = close_at_end;
    s.closed = false;
    s.waiting = false;
    s.quiet_time = default_quiet;
    activity();
    return true;
}

bool load_file(const std::string& path, std::string* error, bool close_at_end) {
    std::ifstream f(path);
    if (!f) {
        if (error)
            *error = "cannot read " + path;
        return false;
    }
    std::stringstream text;
    text << f.rdbuf();
    return load_text(text.str(), error, close_at_end, path);
}

// True without a script too, and while the close at the end is still to come; pacing then lets its
// sleeps grow to max_sleep.
bool done() { return !s.loaded || s.next >= s.commands.size(); }

void unload() {
    s.commands.clear();
    s.loaded = false;
    s.next = 0;
}

bool key(const std::string& name) { return queue_key(name); }

// Each character is queued as itself with its key's scan code; no modifiers are sent, so 'A'
// arrives without a Shift press. A character no key types is skipped; in a script, parse() has
// already refused it.
void text(const std::string& characters) {
    for (char ch : characters) {
        bool shift = false;
        const keys::Key* k = keys::for_char(ch, &shift);
        if (k)
            input::key(static_cast<uint8_t>(ch), k->scan);
    }
}

void move(int x, int y) {
    mouse_x = x;
    mouse_y = y;
    input::motion(x, y);
}

void press(int button) {
    // Any number but 2 is taken as left. With left held (1), pressing right gives 3, and releasing
    // left then gives 2.
    mouse_buttons |= button == 2 ? 2 : 1;
    input::buttons(mouse_buttons);
}

void release(int button) {
    mouse_buttons &= ~(button == 2 ? 2 : 1);
    input::buttons(mouse_buttons);
}

// The release of a click is held until the program has taken in the press (input.h).
void click(int x, int y, int button) {
    move(x, y);
    press(button);
    mouse_buttons &= ~(button == 2 ? 2 : 1);
    input::release(mouse_buttons);
}

bool idle() {
    // Looks first, so that a change since the last pass clears the count before it is judged. Both
    // limits are needed: at 100 microseconds a pass, 20 passes take 2 ms, far short of 50, while
    // one long pass may outlast 50 ms alone.
    watch();
    return !input::unread(s.looks_at_quiet) && s.streak >= pacing::quiet_passes &&
           steady::now() - s.quiet_since >= s.quiet_time;
}

void step() {
    if (!s.options_seen) {
        s.options_seen = true;
        const std::string path = options::value("--script");
        if (!path.empty()) {
            std::string error;
            if (!load_file(path, &error, true)) {
                std::fprintf(stderr, "zulan: script %s\n", error.c_str());
                console::run_abort_releases();
                std::_Exit(2);
            }
        }
    }
}

void idle_pass() {
    // Before the count, so the pass that finds a change still counts as the first of the new
    // streak.
    watch();
    ++s.streak;
    advance();
}

void busy() { activity(); }

// Passes still to count are asked for at once: returning now makes pacing's sleep_until() fall
// back to min_sleep, so they come about a millisecond apart. max() means the script asks for no
// wake-up.
steady::time_point due() {
    if (!s.loaded || s.advancing)
        return steady::time_point::max();
    if (s.next >= s.commands.size()) {
        if (!s.close_at_end || s.closed)
            return steady::time_point::max();
    } else if (s.commands[s.next].op == Op::Wait && s.waiting) {
        return s.wait_until;
    }
    // Waiting for idle: the quiet time's end, and passes while they are still to count.
    if (s.streak < pacing::quiet_passes)
        return steady::now();
    return s.quiet_since + s.quiet_time;
}

} // namespace script
