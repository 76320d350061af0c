/*
 * Turns the words of a zulctl command line into the fields of an Args, driven by a table of
 * options and a table of commands. parse_args finds the command first, then walks the words again,
 * looks up each option and hands it to take_flag or take_value; checks that span several options
 * come last. An error ends the parse at once through usage_error, leaving the Args partly filled.
 * help_text prints the same two tables, so a new row shows up in the help by itself, but a new
 * option also needs its own branch in take_flag or take_value.
 */
#include "ctl/args.h"

#include "ctl/link.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Kind { FLAG, TEXT, SECONDS, COUNT, CYCLES };

struct OptionRow {
    const char* name;      // a name ending in '-' takes any suffix (--sim-NAME)
    const char* value;     // what follows it, nullptr for a flag
    const char* commands;  // "" for every command, else the commands that take it
    // Selects the check in take_value. Whether an option takes a value at all is decided by
    // `value` being null, not by this.
    Kind kind;
    const char* help;
};

// The "--sim-" row cannot catch --simulate, which has a 'u' where the prefix has its second dash.
const OptionRow option_table[] = {
    {"--port", "PATH", "", TEXT, "serial device (else $ZULAN_PORT, $ZULAN_COM1, /dev/ttyS0)"},
    {"--simulate", nullptr, "", FLAG, "use the built-in simulated supply"},
    {"--sim-", "VALUE", "", TEXT, "--sim-NAME VALUE: option --NAME of the simulated supply (see zulsim)"},
    {"--json", nullptr, "", FLAG, "print JSON (one object a line) instead of text"},
    {"--stay-remote", nullptr, "", FLAG, "leave the supply under remote control (no ENDS at the end)"},
    {"--voltage", "V", "set", TEXT, "set: the voltage set-point in volts"},
    {"--current", "A", "set", TEXT, "set: the current set-point in amperes"},
    {"--cycles", "N", "program", CYCLES, "program run: run N cycles, 0-9 (0 until stopped; default 1)"},
    {"--follow", nullptr, "program", FLAG, "program run: print readings until the run ends; Ctrl-C sends STOP"},
    {"--interval", "S", "watch log", SECONDS, "watch, log: seconds between readings (default 1; 0 as fast as the line allows)"},
    {"--count", "N", "watch", COUNT, "watch: stop after N readings"},
    {"--duration", "S", "watch log", SECONDS, "watch, log: stop after S seconds"},
    {"--format", "FORMAT", "watch log", TEXT, "watch: text, json or csv (default text); log: csv or json (default csv)"},
    {"--append", nullptr, "log", FLAG, "log: add to FILE, a zulctl log of the same port and columns (else refused)"},
    {"--listen", "HOST:PORT", "serve", TEXT, "serve: address to listen on (default 127.0.0.1:5025)"},
    {"--max-clients", "N", "serve", COUNT, "serve: connections at once (default 16); when full, the client idle longest over the idle time makes room"},
    {"--idle-timeout", "S", "serve", SECONDS, "serve: a client that reads no answers, or sends no line, this long may be closed (default 10)"},
    {"--help", nullptr, "", FLAG, "print this help and exit"},
    {"--version", nullptr, "", FLAG, "print the version and exit"},
};

// A row without a name only adds a line to the help; its word counts are not used.
struct CommandRow {
    const char* name;
    const char* synopsis;
    const char* help;
    // Words after the command, options excluded, over all forms of the command: "preset set 3 5
    // 1.2" has four, "preset list" one. What each form needs is not checked here.
    int min_words, max_words;
};

const CommandRow command_table[] = {
    {"status", "status", "the reading, the set-point and the limits", 0, 0},
    {"set", "set [--voltage V] [--current A]", "a new set-point, checked against the limits", 0, 0},
    {"preset", "preset list", "the nine memories", 1, 4},
    {nullptr, "preset set N V A", "store V volts and A amperes in memory N (1-9)", 0, 0},
    {nullptr, "preset recall N", "memory N becomes the setting", 0, 0},
    {"program", "program get [FILE]", "the supply's program into FILE (.zul or .csv) or a table", 1, 2},
    {nullptr, "program put FILE", "FILE (.zul or .csv) into the supply, every value checked first", 0, 0},
    {nullptr, "program run [--cycles N] [--follow] [FILE]", "put FILE if given, then run the program", 0, 0},
    {nullptr, "program stop", "stop a running program", 0, 0},
    {"watch", "watch [--interval S] [--count N] [--duration S]", "one reading a line", 0, 0},
    {"log", "log FILE|- [--interval S] [--duration S]", "readings as CSV rows until Ctrl-C", 1, 1},
    {"serve", "serve [--listen HOST:PORT]", "an SCPI server on a raw TCP socket", 0, 0},
    {"local", "local", "return the supply to local control (ENDS)", 0, 0},
    {"ports", "ports", "the serial devices of this machine and whether they can be opened", 0, 0},
};

const OptionRow* find_option(const std::string& name) {
    for (const auto& o : option_table) {
        const size_t n = std::strlen(o.name);
        // A prefix row needs at least one more character, so "--sim-" alone is unknown. Other
        // names must match in full; abbreviations are not accepted.
        if (o.name[n - 1] == '-' ? name.size() > n && name.compare(0, n, o.name) == 0 : name == o.name)
            return &o;
    }
    return nullptr;
}

// With no command every option passes, so that parse_args can go on to report the missing command
// instead.
bool for_command(const OptionRow& o, const std::string& command) {
    if (!*o.commands || command.empty())
        return true;
    // The spaces on both sides make whole words match: " watch log " holds " log " but not " lo ".
    const std::string list = std::string(" ") + o.commands + " ";
    return list.find(" " + command + " ") != std::string::npos;
}

// Checks one value and stores it in the field for its option; returns 0, or usage_error's result.
int take_value(const OptionRow& o, const std::string& name, const std::string& v, Args& a) {
    if (o.kind == SECONDS) {
        double s = -1;
        if (!plain_number(v, s) || s > 7 * 86400.0)
            return usage_error(name + " " + v + ": not a number of seconds (0 to 604800)");
        // The last branch takes any other SECONDS option, so a new one needs its own test or it
        // would overwrite duration_s.
        if (name == "--interval")
            a.interval_s = s;
        else if (name == "--idle-timeout")
            a.idle_timeout_s = s;
        else
            a.duration_s = s;
        return 0;
    }
    if (o.kind == COUNT) {
        long n = 0;
        if (!whole_number(v, 999999999, n) || n < 1)
            return usage_error(name + " " + v + ": not a count of 1 or more");
        if (name == "--max-clients")
            a.max_clients = n;
        else
            a.count = n;
        return 0;
    }
    if (o.kind == CYCLES) {
        long n = 0;
        // Unlike COUNT there is no test for n < 1, because 0 is a valid choice here: run until
        // stopped.
        if (!whole_number(v, 9, n))
            return usage_error(name + " " + v + ": not a cycle count 0-9");
        a.cycles = static_cast<int>(n);
        return 0;
    }
    // Voltage and current are kept as typed, with a flag beside them, so that even an empty value
    // ("--voltage=") counts as given.
    if (name == "--port")
        a.port = v;
    else if (name == "--voltage")
        a.has_voltage = true, a.voltage = v;
    else if (name == "--current")
        a.has_current = true, a.current = v;
    else if (name == "--listen")
        a.listen = v;
    else if (name == "--format") {
        if (v != "text" && v != "json" && v != "csv")
            return usage_error(name + " " + v + ": not text, json or csv");
        a.format = v;
    }
    else {   // --sim-NAME
        // Name and value go in as a pair, name first; parse_args relies on that when it quotes
        // sim_args[0]. A new TEXT option without a branch above would end up here as well.
        a.sim_args.push_back(name);
        a.sim_args.push_back(v);
    }
    return 0;
}

// A flag without a branch here would be accepted and have no effect.
void take_flag(const std::string& name, Args& a) {
    if (name == "--simulate") a.simulate = true;
    else if (name == "--json") a.json = true;
    else if (name == "--stay-remote") a.stay_remote = true;
    else if (name == "--follow") a.follow = true;
    else if (name == "--append") a.append = true;
    else if (name == "--help") a.help = true;
    else if (name == "--version") a.version = true;
}

} // namespace

int usage_error(const std::string& what) {
    return fail(EXIT_USAGE, what + "; try --help");
}

// argv must start after the program's own name, since the first word that is no option or option
// value becomes the command. Returns 0 also for --help and --version, with the command and its
// words unchecked.
int parse_args(const std::vector<std::string>& argv, Args& a) {
    // The command first, so that each option can be checked against it.
    size_t command_at = argv.size();
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& w = argv[i];
        if (w.rfind("--", 0) == 0) {
            const OptionRow* o = find_option(w.substr(0, w.find('=')));
            // In "--port /dev/ttyS0 status" the path must be stepped over, or it would be taken
            // for the command. Unknown options are passed by here and reported in the second walk.
            if (o && o->value && w.find('=') == std::string::npos)
                ++i;
            continue;
        }
        a.command = w;
        command_at = i;
        break;
    }
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& w = argv[i];
        // A lone "-" is an ordinary word, which lets "log -" through.
        if (w.rfind("--", 0) != 0) {
            // Compared by position, not by text, so that in "log log" the second word stays as the
            // file name.
            if (i != command_at)
                a.words.push_back(w);
            continue;
        }
        const size_t eq = w.find('=');
        const std::string name = w.substr(0, eq);
        const OptionRow* o = find_option(name);
        if (!o)
            return usage_error(name + ": unknown option");
        if (!for_command(*o, a.command))
            return usage_error(name + ": not an option of " + a.command);
        if (!o->value) {
            if (eq != std::string::npos)
                return usage_error(name + ": takes no value");
            take_flag(name, a);
            continue;
        }
        // The value follows the first '=', or is the next word whatever it looks like, even one
        // with leading dashes. The first walk skips by the same rule; if the two differed,
        // command_at could point at a value.
        std::string v;
        if (eq != std::string::npos)
            v = w.substr(eq + 1);
        else if (i + 1 < argv.size())
            v = argv[++i];
        else
            return usage_error(name + ": needs a value (" + o->value + ")");
        if (const int r = take_value(*o, name, v, a))
            return r;
    }
    // Comes after the loop, so a bad option is still an error beside --help, but before the checks
    // that need a command.
    if (a.help || a.version)
        return 0;
    // Checked once all words are read, because --simulate may stand after the --sim- options.
    if (!a.sim_args.empty() && !a.simulate)
        return usage_error(a.sim_args[0] + ": only with --simulate");
    if (a.command.empty())
        return usage_error("no command given");
    const CommandRow* c = nullptr;
    // The null names have to be skipped before the comparison, as a std::string must not be
    // compared with a null pointer.
    for (const auto& row : command_table)
        if (row.name && a.command == row.name)
            c = &row;
    if (!c)
        return usage_error(a.command + ": unknown command");
    if (a.command == "log" && a.format == "text")
        return usage_error("log --format text: a log is csv or json");
    // An explicit --format wins over --json, and --json over the command's default: "log --json"
    // gives json, "log" csv, "watch" text.
    if (a.format.empty())
        a.format = a.json ? "json" : a.command == "log" ? "csv" : "text";
    if (static_cast<int>(a.words.size()) < c->min_words)
        return usage_error(a.command + ": missing word (see its synopsis)");
    // words[max_words] is the first word too many: for "status now" the limit is 0 and words[0],
    // "now", is named.
    if (static_cast<int>(a.words.size()) > c->max_words)
        return usage_error(a.command + " " + a.words[c->max_words] + ": unexpected word");
    return 0;
}

std::string help_text() {
    std::string h = "usage: zulctl [--port PATH] [--simulate] [--json] [--stay-remote] COMMAND ...\n"
                    "Works a ZUL power supply on a serial line from the shell.\n\ncommands:\n";
    char line[256];
    for (const auto& c : command_table) {
        // snprintf cuts a row at 255 characters, its newline included, so the help texts must stay
        // well below that.
        std::snprintf(line, sizeof line, "  %-48s %s\n", c.synopsis, c.help);
        h += line;
    }
    h += "\noptions:\n";
    for (const auto& o : option_table) {
        std::string left = o.name;
        if (left.back() == '-')
            left += "NAME";
        if (o.value)
            left += std::string(" ") + o.value;
        std::snprintf(line, sizeof line, "  %-20s %s\n", left.c_str(), o.help);
        h += line;
    }
    // Written by hand, unlike the lists above: a change to the exit statuses has to be repeated
    // here.
    h += "\nexit status: 0 done, 1 device lost, 2 usage, 3 no supply answered, 4 value refused,\n"
         "5 device cannot be opened\n";
    return h;
}
