// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/options.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace options {
namespace {

// zulan's options, in --help order (as Option). Each platform piece reads its own (display,
// window, driver, script, serial); the main module adds the simulated supply's. Constant
// data, so that it is there for the checks made while global objects are constructed.
struct Row {
    const char* name;
    const char* value;
    const char* help;
    const char* choices;
};
// A row's value text decides how it is parsed: empty makes a flag that refuses "=value", anything
// else makes a value compulsory. The name --simulate is also looked up by table(), which puts the
// added rows behind it.
const Row program_options[] = {
    {"--com1", "PATH", "the device of COM1, or tcp://HOST:PORT (else $ZULAN_COM1, else /dev/ttyS0)", ""},
    {"--com2", "PATH", "the device of COM2, or tcp://HOST:PORT (else $ZULAN_COM2, else /dev/ttyS1)", ""},
    {"--port", "1|2", "answer \"Select the COM port?\" with 1 or 2 (for launchers)", "1|2"},
    {"--simulate", "", "COM1 and COM2 reach a built-in simulated supply (the --sim-NAME options below)", ""},
    {"--display", "MODE", "window (the default), or headless: no window, for --script runs",
     "window|headless"},
    {"--scale", "N", "window scale 1 to 8 (default 2 when it fits the desktop, else 1)",
     "1..8"},
    {"--no-mouse", "", "behave as on a machine without a mouse driver", ""},
    {"--script", "FILE", "scripted keys, clicks and snapshots, one command a line", ""},
    {"--log", "FILE", "every status poll's reading as a CSV row (the format of zulctl log)", ""},
    {"--from-desktop", "", "as the desktop entry starts it: program files in a per-user folder, "
     "and after an error the terminal waits for Enter", ""},
    {"--help", "", "show this help and end", ""},
    {"--version", "", "show the program's name and version and end", ""},
};

struct Environment {
    const char* name;
    const char* help;
};
const Environment environment[] = {
    {"ZULAN_COM1", "the device of COM1 when --com1 is not given"},
    {"ZULAN_COM2", "the device of COM2 when --com2 is not given"},
    {"SHELL", "the command interpreter of DOS Shell (else /bin/sh)"},
    {"DISPLAY", "the X display the window opens on"},
};

const char* const exit_codes[] = {
    "0  an orderly end (Esc, Exit, the close button), a failed connection probe, or",
    "   an answer other than 1 or 2 to the port question",
    "1  no mouse, no window, no memory, or no terminal to ask the port question on",
    "2  a fault in the command line or in the --script file",
    "128+N  ended by signal N (Ctrl-C, SIGTERM, SIGHUP), as a shell shows it",
};

// A function's static is built on first use, here by capture(). A vector at namespace scope would
// be built after capture() had run, and the arguments stored in it would be lost.
std::vector<std::string>& store() {
    static std::vector<std::string> a;
    return a;
}

// Built on first use like store(), so a global's constructor may read options or call add() in any
// order. Rows are only appended, and given() relies on that.
std::vector<Option>& added() {
    static std::vector<Option> rows;
    return rows;
}

// glibc hands argc/argv to initialisers; priority 101 runs before the constructors of the
// program's global objects, which have the default priority.
__attribute__((constructor(101))) void capture(int argc, char** argv, char**) {
    std::vector<std::string> a;
    for (int i = 1; i < argc && argv; ++i)
        a.emplace_back(argv[i]);
    store() = std::move(a);
}

using Given = std::vector<std::pair<std::string, std::string>>;   // name, value

// choices: "a|b|c", or a range of whole numbers "1..8".
bool one_of(const std::string& v, const std::string& choices) {
    if (const size_t dots = choices.find(".."); dots != std::string::npos) {
        // Digits only, so a sign or a blank is refused, and at most nine of them, so stol cannot
        // overflow: 999999999 fits even a 32-bit long.
        if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const long n = std::stol(v);
        return n >= std::stol(choices.substr(0, dots)) && n <= std::stol(choices.substr(dots + 2));
    }
    size_t at = 0;
    for (;;) {
        const size_t bar = choices.find('|', at);
        // The whole piece is compared, not a prefix. For "window|headless" the first bar is at 6,
        // so "window" is tried, then the rest from 7; "win" matches neither.
        if (choices.compare(at, bar == std::string::npos ? std::string::npos : bar - at, v) == 0)
            return true;
        if (bar == std::string::npos)
            return false;
        at = bar + 1;
    }
}

// Reads the arguments by the table into what was given, passing over each fault; returns the
// first fault ("" for none).
std::string parse(const std::vector<std::string>& a, Given& given) {
    const std::vector<Option> rows = table();
    std::string first;
    auto fault = [&first](const std::string& what) {
        if (first.empty())
            first = what;
    };
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string& arg = a[i];
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            fault("unexpected argument \"" + arg + "\"");
            continue;
        }
        // Without '=', eq is npos and substr gives the whole argument. "--scale=4" has eq 7 and
        // name "--scale".
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [&](const Option& o) { return o.name == name; });
        if (row == rows.end()) {
            fault("unknown option " + name);
            continue;
        }
        if (row->value.empty()) {
            if (eq != std::string::npos)
                fault(name + " takes no value");
            else
                given.emplace_back(name, "");
            continue;
        }
        std::string v;
        // The next argument is taken as the value unless it starts with "--": "--com1 --help"
        // faults --com1 for its missing path and still reads --help as an option. A value that
        // starts with "--" therefore needs the "=" form.
        if (eq != std::string::npos)
            v = arg.substr(eq + 1);
        else if (i + 1 < a.size() && a[i + 1].compare(0, 2, "--") != 0)
            v = a[++i];
        if (v.empty())
            fault(name + " needs " + row->value);
        else if (!row->choices.empty() && !one_of(v, row->choices))
            fault(name + " takes " + row->choices + ", not \"" + v + "\"");
        else
            given.emplace_back(name, v);
    }
    return first;
}

// What was given, read once for each set of arguments and rows.
const Given& given() {
    static Given g;
    static std::vector<std::string> read_args;
    // No real row count equals this, so the first call parses even when there are no arguments and
    // no added rows.
    static size_t read_rows = static_cast<size_t>(-1);
    // Rows added later can make known an option that was unknown at the last parse, so the count
    // of rows is compared as well as the arguments. Faults are dropped here; check() reports them.
    if (read_rows != added().size() || read_args != store()) {
        g.clear();
        parse(store(), g);
        read_args = store();
        read_rows = added().size();
    }
    return g;
}

} // namespace

std::vector<Option> table() {
    std::vector<Option> rows;
    for (const Row& r : program_options)
        rows.push_back({r.name, r.value, r.help, r.choices});
    // The simulated supply's options go after --simulate.
    const auto after = std::find_if(rows.begin(), rows.end(),
                                    [](const Option& o) { return o.name == "--simulate"; });
    // Inserting at after + 1 keeps the added rows in the order of the add() calls. If no row had
    // that name, they would go last.
    rows.insert(after == rows.end() ? rows.end() : after + 1, added().begin(), added().end());
    return rows;
}

void add(const std::vector<Option>& rows) {
    added().insert(added().end(), rows.begin(), rows.end());
}

const std::vector<std::string>& args() { return store(); }

// True for an option with a value too, but not for one parse() refused: "--scale=9" alone leaves
// flag("--scale") false.
bool flag(const char* name) {
    for (const auto& [n, v] : given())
        if (n == name)
            return true;
    return false;
}

std::string value(const char* name, const std::string& fallback) {
    const Given& g = given();
    // Searched from the back, so the last one accepted wins: "--scale=2 --scale=4" gives "4",
    // while "--scale=2 --scale=9" gives "2", since 9 is never stored.
    for (auto it = g.rbegin(); it != g.rend(); ++it)
        if (it->first == name && !it->second.empty())
            return it->second;
    return fallback;
}

void set(const std::vector<std::string>& arguments) { store() = arguments; }

std::string check() {
    // A list of its own, since only the fault is wanted and given()'s cache stays as it is.
    Given g;
    return parse(store(), g);
}

std::string help(const std::string& program) {
    std::string h = "usage: " + program + " [options]\n"
                    "The remote control of a ZUL programmable DC power supply on a serial line.\n"
                    "\nOptions:\n";
    auto line = [&h](std::string left, const std::string& text) {
        // Pads to 26 characters, or to two blanks after a longer name, so the text never touches
        // it. "--scale N" has 9 characters and gets 17 blanks.
        left.resize(std::max<size_t>(left.size() + 2, 26), ' ');
        h += "  " + left + text + "\n";
    };
    for (const auto& o : table())
        line(o.name + (o.value.empty() ? "" : " " + o.value), o.help);
    h += "\nEnvironment:\n";
    for (const auto& e : environment)
        line(e.name, e.help);
    h += "\nExit codes:\n";
    for (const char* c : exit_codes)
        h += std::string("  ") + c + "\n";
    return h;
}

std::string com_line(int port) {
    if (port != 1 && port != 2)
        return "";
    const std::string given = value(port == 1 ? "--com1" : "--com2");
    if (!given.empty())
        return given;
    // A variable that is set but empty counts as not set and falls through to the fixed device.
    if (const char* env = std::getenv(port == 1 ? "ZULAN_COM1" : "ZULAN_COM2"); env && *env)
        return env;
    return port == 1 ? "/dev/ttyS0" : "/dev/ttyS1";
}

} // namespace options
