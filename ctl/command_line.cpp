// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/command_line.h"

#include "ctl/cmd/commands.h"
#include "ctl/cmd/link.h"
#include "ctl/say.h"
#include "protocol/RECORD.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns the command line, and for serve a config file, into one Args, then hands it to the
// command's function. Two tables drive all of it: parsing, the checks, dispatch and both forms of
// the help read the same rows, so a new option or command is mostly a new row. parse_args runs
// first and calls read_config once its own options are stored, because the command line holds over
// the file; run_command then relies on the checks parse_args made. Errors travel as the non-zero
// result of usage_error, and 0 means go on.
enum Kind { FLAG, TEXT, CHOICE, SECONDS, COUNT, CYCLES, SIM, SUPPLY };

// Where an option's value goes: one member of Args, by its kind.
struct Target {
    // A FLAG row must set this pointer: the parsers write through it untested. For TEXT it is
    // tested first, and it lets a command tell an option that was given from one left out, even
    // when the text is empty.
    bool Args::*flag = nullptr;          // FLAG; for TEXT also set when given
    std::string Args::*text = nullptr;   // TEXT, CHOICE
    double Args::*seconds = nullptr;     // SECONDS
    long Args::*count = nullptr;         // COUNT
    int Args::*cycles = nullptr;         // CYCLES
};

struct OptionRow {
    const char* name;      // a name ending in '-' takes any suffix (--sim-NAME)
    const char* value;     // what follows it, nullptr for a flag; CHOICE: the choices, '|' between
    // Names are parted by single blanks, since for_command looks for the command with a blank on
    // both sides.
    const char* commands;  // "" for every command, else the commands that take it
    Kind kind;
    Target target;
    const char* help;
};

// The help prints the rows in this order, and a lookup takes the first row that fits. --simulate
// does not fall under the --sim- prefix, because its sixth character is a u and not a dash.
// Defaults named in the help texts are applied elsewhere: the 1 second of --interval, for one, is
// put in by watch and log when interval_s is negative. A changed default has to be changed in both
// places.
const OptionRow option_table[] = {
    {"--port", "PATH", "", TEXT, {.text = &Args::port}, "serial device or tcp://HOST:PORT (else $ZULAN_PORT, $ZULAN_COM1, /dev/ttyS0)"},
    {"--simulate", nullptr, "", FLAG, {.flag = &Args::simulate}, "use the built-in simulated supply"},
    {"--sim-", "VALUE", "", SIM, {}, "--sim-NAME VALUE: option --NAME of the simulated supply (see zulsim)"},
    {"--json", nullptr, "", FLAG, {.flag = &Args::json}, "print JSON (one object a line) instead of text"},
    {"--stay-remote", nullptr, "", FLAG, {.flag = &Args::stay_remote}, "leave the supply under remote control (no ENDS at the end)"},
    {"--voltage", "V", "set", TEXT, {.flag = &Args::has_voltage, .text = &Args::voltage}, "set: the voltage set-point in volts"},
    {"--current", "A", "set", TEXT, {.flag = &Args::has_current, .text = &Args::current}, "set: the current set-point in amperes"},
    {"--cycles", "N", "program", CYCLES, {.cycles = &Args::cycles}, "program run: run N cycles, 0-9 (0 until stopped; default 1)"},
    {"--follow", nullptr, "program", FLAG, {.flag = &Args::follow}, "program run: print readings until the run ends; Ctrl-C sends STOP"},
    {"--interval", "S", "watch log serve", SECONDS, {.seconds = &Args::interval_s}, "watch, log, serve: seconds between readings (default 1; 0 as fast as the line allows)"},
    {"--count", "N", "watch", COUNT, {.count = &Args::count}, "watch: stop after N readings"},
    {"--duration", "S", "watch log", SECONDS, {.seconds = &Args::duration_s}, "watch, log: stop after S seconds"},
    {"--format", "text|json|csv", "watch log", CHOICE, {.text = &Args::format}, "watch: text, json or csv (default text); log: csv or json (default csv)"},
    {"--append", nullptr, "log", FLAG, {.flag = &Args::append}, "log: add to FILE, a zulctl log of the same port and columns (else refused)"},
    {"--listen", "HOST:PORT", "serve", TEXT, {.text = &Args::listen}, "serve: SCPI's address, or unix:PATH (a socket of mode 0660 for the device's group; default 127.0.0.1:5025)"},
    {"--supply", "NAME=PORT[,scpi=ADDR]", "serve", SUPPLY, {}, "serve: one supply of a bench, its SCPI at ADDR if given (repeat for each supply)"},
    {"--config", "FILE", "serve", TEXT, {.text = &Args::config}, "serve: a [server] section of these options and a [supply NAME] section for each supply"},
    {"--max-clients", "N", "serve", COUNT, {.count = &Args::max_clients}, "serve: connections at once to each SCPI address (default 16); when full, one idle longer than --idle-timeout makes room"},
    {"--idle-timeout", "S", "serve", SECONDS, {.seconds = &Args::idle_timeout_s}, "serve: a client that sent nothing this long and waits for nothing may be closed for a newcomer (default 10)"},
    {"--metrics", "[ADDR:]PORT", "serve", TEXT, {.text = &Args::metrics}, "serve: Prometheus metrics at http://ADDR:PORT/metrics (ADDR 127.0.0.1 by default)"},
    {"--mqtt", "URL", "serve", TEXT, {.text = &Args::mqtt}, "serve: publish to the MQTT broker at mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
    {"--mqtt-ca", "FILE", "serve", TEXT, {.text = &Args::mqtt_ca}, "serve: mqtts: the CA certificates that sign the broker's (default: the system's)"},
    {"--mqtt-credentials", "FILE", "serve", TEXT, {.text = &Args::mqtt_credentials}, "serve: username=/password= lines, mode 0600 (else $ZULAN_MQTT_USERNAME, $ZULAN_MQTT_PASSWORD)"},
    {"--mqtt-prefix", "PREFIX", "serve", TEXT, {.text = &Args::mqtt_prefix}, "serve: the topics are PREFIX/NAME/... (default zulan)"},
    {"--name", "NAME", "serve", TEXT, {.text = &Args::name}, "serve: this supply's name in the metrics and the topics (default: from the device); a bench's name (default bench)"},
    {"--ha-discovery", nullptr, "serve", FLAG, {.flag = &Args::ha_discovery}, "serve: announce the supply to Home Assistant (MQTT discovery)"},
    {"--allow-set", nullptr, "serve", FLAG, {.flag = &Args::allow_set}, "serve: take new set-points from PREFIX/NAME/set (MQTT)"},
    {"--http", "[ADDR:]PORT", "serve", TEXT, {.text = &Args::http}, "serve: the web page with the live plot at http://ADDR:PORT/ (ADDR 127.0.0.1 by default)"},
    {"--token-file", "FILE", "serve", TEXT, {.text = &Args::token_file}, "serve: the web page's token, one line, mode 0600 (needed off loopback)"},
    {"--keep-readings", "SIZE", "serve", TEXT, {.text = &Args::keep_readings}, "serve: the web page's download keeps the last day of readings, at most SIZE (k, M, G) when given"},
    {"--output", "FILE", "plot", TEXT, {.text = &Args::output}, "plot: -o FILE: write the figure to FILE.svg or FILE.png"},
    {"--help", nullptr, "", FLAG, {.flag = &Args::help}, "print this help and exit"},
    {"--version", nullptr, "", FLAG, {.flag = &Args::version}, "print the version and exit"},
};

// Rows without a name exist for the help alone. Parsing and dispatch skip them, so their word
// counts and null run are not read.
struct CommandRow {
    const char* name;      // nullptr: another synopsis line of the command above
    const char* synopsis;
    const char* help;
    // These count the words after the command, subcommand included: "preset set 3 12 1" has four,
    // the most preset takes. What the words mean is left to the command itself.
    int min_words, max_words;
    int (*run)(const Args&);
};

const CommandRow command_table[] = {
    {"status", "status", "the reading, the set-point and the limits", 0, 0, cmd_status},
    {"set", "set [--voltage V] [--current A]", "a new set-point, checked against the limits", 0, 0, cmd_set},
    {"preset", "preset list", "the nine memories", 1, 4, cmd_preset},
    {nullptr, "preset set N V A", "store V volts and A amperes in memory N (1-9)", 0, 0, nullptr},
    {nullptr, "preset recall N", "memory N becomes the setting", 0, 0, nullptr},
    {"program", "program get [FILE]", "the supply's program into FILE (.zul or .csv) or a table", 1, 2, cmd_program},
    {nullptr, "program put FILE", "FILE (.zul or .csv) into the supply, every value checked first", 0, 0, nullptr},
    {nullptr, "program run [--cycles N] [--follow] [FILE]", "put FILE if given, then run the program", 0, 0, nullptr},
    {nullptr, "program stop", "stop a running program", 0, 0, nullptr},
    {"watch", "watch [--interval S] [--count N] [--duration S] [--format F]", "one reading a line", 0, 0, cmd_watch},
    {"log", "log FILE|- [--interval S] [--duration S] [--format F] [--append]", "readings as CSV rows (or JSON Lines) until Ctrl-C", 1, 1, cmd_log},
    {"serve", "serve [--listen HOST:PORT] [--max-clients N] [--idle-timeout S] [--metrics [ADDR:]PORT] [--mqtt URL] [--http [ADDR:]PORT]", "an SCPI server on a raw TCP socket; Prometheus metrics, MQTT, a web page", 0, 0, cmd_serve},
    {nullptr, "serve --supply NAME=PORT[,scpi=ADDR] ... | --config FILE", "a bench: every supply in one server, each under its name", 0, 0, nullptr},
    {"plot", "plot LOG -o FILE.svg|FILE.png", "voltage, current and power of a log (CSV or JSON Lines) as a figure", 1, 1, cmd_plot},
    {"local", "local", "return the supply to local control (ENDS)", 0, 0, cmd_local},
    {"ports", "ports", "the serial devices of this machine and whether they can be opened", 0, 0, cmd_ports},
};

// Gives the row for a name with its dashes but without any "=value", or null. A prefix row needs
// at least one character after the dash: "--sim-x" finds "--sim-", but "--sim-" alone finds
// nothing and is reported as unknown.
const OptionRow* find_option(const std::string& name) {
    for (const auto& o : option_table) {
        const size_t n = std::strlen(o.name);
        if (o.name[n - 1] == '-' ? name.size() > n && name.compare(0, n, o.name) == 0 : name == o.name)
            return &o;
    }
    return nullptr;
}

bool for_command(const OptionRow& o, const std::string& command) {
    // With no command on the line every option passes, so that parse_args can answer --help, or
    // else report the missing command rather than a misplaced option.
    if (!*o.commands || command.empty())
        return true;
    // The blanks on both sides make this a whole-word search: " log " is found in " watch log
    // serve ", while "lo" is not.
    const std::string list = std::string(" ") + o.commands + " ";
    return list.find(" " + command + " ") != std::string::npos;
}

// Checks v by the row's kind and stores it in a. The name is mainly for messages: read_config
// passes the file, line and key there. Only SIM and SUPPLY keep it, and read_config refuses both
// kinds before calling, so what they keep is a real option name.
int take_value(const OptionRow& o, const std::string& name, const std::string& v, Args& a) {
    switch (o.kind) {
    case SECONDS: {
        double sec = -1;
        // The upper limit is seven days: 7 * 86400 = 604800 seconds, which itself is still
        // accepted.
        if (!plain_number(v, sec) || sec > 7 * 86400.0)
            return usage_error(name + " " + v + ": not a number of seconds (0 to 604800)");
        a.*o.target.seconds = sec;
        return 0;
    }
    case COUNT: {
        long n = 0;
        // Zero is refused because cmd_watch reads a count of 0 as no limit.
        if (!whole_number(v, 999999999, n) || n < 1)
            return usage_error(name + " " + v + ": not a count of 1 or more");
        a.*o.target.count = n;
        return 0;
    }
    case CYCLES: {
        long n = 0;
        // Zero is a real choice here (run until stopped), unlike for a count. The limit of 9 also
        // means the cast to int below cannot lose anything.
        if (!whole_number(v, 9, n))
            return usage_error(name + " " + v + ": not a cycle count 0-9");
        a.*o.target.cycles = static_cast<int>(n);
        return 0;
    }
    case CHOICE:
        if (("|" + std::string(o.value) + "|").find("|" + v + "|") == std::string::npos || v.empty())
            return usage_error(name + " " + v + ": not one of " + o.value);
        a.*o.target.text = v;
        return 0;
    case SIM:
        // Name and value go in as a pair, with the --sim- prefix still on the name. parse_args
        // relies on this order when it names sim_args[0] in its message.
        a.sim_args.push_back(name);
        a.sim_args.push_back(v);
        return 0;
    case TEXT:
        // Set even for an empty text, as in "--voltage=", so the command sees that the option was
        // given.
        if (o.target.flag)
            a.*o.target.flag = true;
        a.*o.target.text = v;
        return 0;
    case SUPPLY: {
        // NAME=PORT[,scpi=ADDR]
        SupplyArg s;
        s.given = name;
        // The first = ends the name, so a port may contain more of them. In
        // "a=/dev/ttyUSB0,scpi=:5026" eq is 1 and the name is "a"; in the rest ",scpi=" starts at
        // 12, so the address is what follows 12 + 6, ":5026".
        const size_t eq = v.find('=');
        if (eq == std::string::npos || eq == 0)
            return usage_error(name + " " + v + ": not NAME=PORT[,scpi=ADDR]");
        s.name = v.substr(0, eq);
        std::string rest = v.substr(eq + 1);
        const size_t key = rest.find(",scpi=");
        if (key != std::string::npos) {
            s.scpi = rest.substr(key + 6);
            // The address is copied out before this cut, which leaves just the port in rest.
            rest.resize(key);
            if (s.scpi.empty())
                return usage_error(name + " " + v + ": scpi= needs an address");
        }
        s.port = rest;
        // Tested after the cut, so "a=,scpi=:5026" is refused as well as "a=".
        if (s.port.empty())
            return usage_error(name + " " + v + ": no port");
        a.supplies.push_back(s);
        return 0;
    }
    case FLAG:
        break;
    }
    return 0;
}

// Strips blanks, tabs and carriage returns from both ends, so files with CRLF line ends read the
// same as others. Text of nothing else gives "" early, since substr would throw on npos. For "  a
// b " b is 2 and the last kept character is at 4, so 4 - 2 + 1 = 3 characters remain.
std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

} // namespace

// Fills a and returns 0, or reports the first error and returns its code, with a then partly
// filled. It goes over the words twice: once to find the command, once to store everything, since
// options may stand before the command they belong to.
int parse_args(const std::vector<std::string>& given, Args& a) {
    // -o is the one short option (plot's output, as compilers and converters have it).
    std::vector<std::string> argv = given;
    // Only the exact word is rewritten. "-oFILE" does not begin with two dashes and so counts as
    // an ordinary word.
    for (std::string& w : argv)
        if (w == "-o")
            w = "--output";
    // The command first, so that each option can be checked against it.
    size_t command_at = argv.size();
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& w = argv[i];
        if (w.rfind("--", 0) == 0) {
            const OptionRow* o = find_option(w.substr(0, w.find('=')));
            // Steps over the option's value; otherwise "--port /dev/ttyS0 status" would take the
            // device path for the command. Both passes must skip values alike, or command_at would
            // point at the wrong word. An unknown option is passed over here and reported by the
            // second pass.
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
        if (w.rfind("--", 0) != 0) {
            // Compared by position, not by text, so in "log log" the second word is still kept as
            // the file name. A single "-" also arrives here as a word, which is how "log -" names
            // standard output.
            if (i != command_at)
                a.words.push_back(w);
            continue;
        }
        // The first = splits, so "--supply=a=/dev/ttyS0" gives the name "--supply" and the value
        // "a=/dev/ttyS0".
        const size_t eq = w.find('=');
        const std::string name = w.substr(0, eq);
        const OptionRow* o = find_option(name);
        if (!o)
            return usage_error(name + ": unknown option");
        if (!for_command(*o, a.command))
            return usage_error(name + ": not an option of " + a.command);
        // Recorded under the full option name, dashes included, for was_given: read_config asks it
        // which keys of the file to pass over.
        a.given.push_back(name);
        if (!o->value) {
            if (eq != std::string::npos)
                return usage_error(name + ": takes no value");
            a.*o->target.flag = true;
            continue;
        }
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
    // Help and version need no command, so they leave before the checks below. The format is then
    // not filled in, nor are the words counted.
    if (a.help || a.version)
        return 0;
    // Read after the whole command line, so that an option standing behind --config still holds
    // over the file.
    if (!a.config.empty())
        if (const int r = read_config(a.config, a))
            return r;
    if (!a.sim_args.empty() && !a.simulate)
        return usage_error(a.sim_args[0] + ": only with --simulate");
    if (a.command.empty())
        return usage_error("no command given");
    const CommandRow* c = nullptr;
    // The name is tested before the comparison because comparing a std::string with a null pointer
    // is undefined.
    for (const auto& row : command_table)
        if (row.name && a.command == row.name)
            c = &row;
    if (!c)
        return usage_error(a.command + ": unknown command");
    // cmd_log writes JSON Lines for json and CSV for anything else, so text would silently become
    // CSV. An unset format is still empty at this point and passes.
    if (a.command == "log" && a.format == "text")
        return usage_error("log --format text: a log is csv or json");
    // An explicit --format wins over --json. Without one, "log --json" gives json, "log" gives csv
    // and "watch" gives text.
    if (a.format.empty())
        a.format = a.json ? "json" : a.command == "log" ? "csv" : "text";
    if (static_cast<int>(a.words.size()) < c->min_words)
        return usage_error(a.command + ": missing word (see its synopsis)");
    // words[max_words] is the first word too many: log takes one, so "log a b" names b. The size
    // test just made keeps the index within range.
    if (static_cast<int>(a.words.size()) > c->max_words)
        return usage_error(a.command + " " + a.words[c->max_words] + ": unexpected word");
    return 0;
}

// Looks at the command line's options only; read_config does not add its keys to given. The name
// must have its dashes.
bool Args::was_given(const std::string& option) const {
    for (const auto& g : given)
        if (g == option)
            return true;
    return false;
}

// Adds the file's [server] options and [supply NAME] sections to a, and stops at the first error.
// It must run after the command line's options are stored, as was_given decides which keys count.
// Server options are written as they are read, so a failure can leave some set; the supplies are
// held in found and joined to a at the end.
int read_config(const std::string& path, Args& a) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return usage_error("--config " + path + ": " + std::strerror(errno));
    enum { none, server, supply } section = none;
    std::vector<SupplyArg> found;
    std::vector<std::string> set_here;   // the server's keys this file gave, each once
    char buf[4096];
    int line_no = 0;
    int r = 0;
    while (r == 0 && std::fgets(buf, sizeof buf, f)) {
        ++line_no;
        const std::string at = path + ":" + std::to_string(line_no);
        std::string line = buf;
        // fgets fills at most 4095 bytes and a NUL, so 4094 bytes and their newline still fit.
        // Without this check the tail of a longer line would be read as a line of its own. A
        // shorter last line may lack its newline, which feof tells apart.
        if (!line.empty() && line.back() != '\n' && !std::feof(f)) {
            r = usage_error(at + ": a line longer than " + std::to_string(sizeof buf - 2) + " bytes");
            break;
        }
        line = trimmed(line.substr(0, line.find('\n')));
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        // A comment after a value: a # or ; after a blank.
        for (size_t i = 1; i < line.size(); ++i)
            if ((line[i] == '#' || line[i] == ';') && (line[i - 1] == ' ' || line[i - 1] == '\t')) {
                // "port = /dev/ttyS0 # left" becomes "port = /dev/ttyS0", while "a#b" stays whole.
                // There is no quoting, so a value cannot hold a blank followed by # or ;. The line
                // cannot become empty: its first character is neither blank nor a comment sign.
                line = trimmed(line.substr(0, i));
                break;
            }
        if (line[0] == '[') {
            if (line.back() != ']') {
                r = usage_error(at + ": " + line + ": not [server] or [supply NAME]");
                break;
            }
            const std::string head = trimmed(line.substr(1, line.size() - 2));
            if (head == "server") {
                section = server;
            } else if (head.rfind("supply ", 0) == 0 && !trimmed(head.substr(7)).empty()) {
                section = supply;
                SupplyArg s;
                s.name = trimmed(head.substr(7));
                // The place of the section head stands in for an option name, so the later message
                // about a missing port can point at it.
                s.given = at;
                found.push_back(s);
            } else {
                r = usage_error(at + ": [" + head + "]: not [server] or [supply NAME]");
            }
            // Also taken after the error just above: r is then non-zero and ends the loop.
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            r = usage_error(at + ": " + line + ": not KEY = VALUE");
            break;
        }
        const std::string key = trimmed(line.substr(0, eq)), value = trimmed(line.substr(eq + 1));
        if (section == none) {
            r = usage_error(at + ": " + key + " before any [server] or [supply NAME] section");
        } else if (section == supply) {
            // There is always a last entry here, because section becomes supply only together with
            // a push onto found. The non-empty field itself shows that a key was given before,
            // which works because empty values are refused below.
            SupplyArg& s = found.back();
            std::string* into = key == "port" ? &s.port : key == "scpi" ? &s.scpi : nullptr;
            if (!into)
                r = usage_error(at + ": " + key + ": a supply's keys are port and scpi");
            else if (!into->empty())
                r = usage_error(at + ": " + key + " given twice for supply " + s.name);
            else if (value.empty())
                r = usage_error(at + ": " + key + " needs a value");
            else
                *into = value;
        } else {
            const std::string option = "--" + key;
            const OptionRow* o = find_option(option);
            // A server key is an option of serve without its dashes; the general ones such as
            // simulate and json pass too. Refused are supply and port, which have their own
            // sections, config, so files do not nest, help and version, and the simulator's
            // options.
            if (!o || !for_command(*o, "serve") || o->kind == SUPPLY || key == "config" || key == "port" ||
                key == "help" || key == "version" || o->kind == SIM) {
                r = usage_error(at + ": " + key + ": not one of serve's options");
                continue;
            }
            bool twice = false;
            for (const auto& k : set_here)
                twice = twice || k == key;
            if (twice) {
                r = usage_error(at + ": " + key + " given twice");
                continue;
            }
            // Noted before the command line is asked, so a key given twice is refused even when
            // the command line overrides it. The list spans the whole file, so a second [server]
            // section cannot repeat a key of the first.
            set_here.push_back(key);
            // The file's value is not even checked then: with "--max-clients 4" on the command
            // line, "max-clients = 0" in the file passes unread.
            if (a.was_given(option))
                continue;   // the command line holds over the file
            // A flag has no value on the command line but needs one here, exactly "yes" or "no".
            // "no" writes false, and cannot undo a flag given on the command line, which was
            // passed over above.
            if (!o->value) {
                if (value != "yes" && value != "no")
                    r = usage_error(at + ": " + key + " = " + value + ": yes or no");
                else
                    a.*o->target.flag = value == "yes";
            } else {
                // Location and key take the place of the option name, so the messages of
                // take_value point into the file.
                r = take_value(*o, at + ": " + key, value, a);
            }
        }
    }
    // fgets returns null at the end of the file and on a read error alike; ferror tells them
    // apart. This comes before fclose, which may change errno.
    if (r == 0 && std::ferror(f))
        r = usage_error("--config " + path + ": " + std::strerror(errno));
    std::fclose(f);
    if (r)
        return r;
    // Checked after the last line because a section's keys may come in any order. A missing scpi
    // is allowed.
    for (const auto& s : found)
        if (s.port.empty())
            return usage_error(s.given + ": supply " + s.name + " has no port");
    // The command line's --supply beside the file's.
    a.supplies.insert(a.supplies.begin(), found.begin(), found.end());
    return 0;
}

// Returns the command's own exit status. It expects an Args that passed parse_args: cmd_log, for
// one, reads words[0] without a test. --help and --version must be answered before this call,
// since parse_args returns 0 for them without checking command or words.
int run_command(const Args& a) {
    for (const auto& row : command_table)
        if (row.name && a.command == row.name)
            return row.run(a);
    return usage_error(a.command + ": unknown command");
}

namespace {
const char usage_line[] = "zulctl [--port PATH] [--simulate] [--json] [--stay-remote] COMMAND ...";
const char about_line[] = "Works a ZUL power supply on a serial line from the shell.";
// The index is the exit status, so the order is fixed. Both help functions loop to a literal 6,
// which has to grow with this list.
const char* const exit_statuses[] = {"done", "device lost", "usage", "no supply answered", "value refused",
                                     "device cannot be opened"};
} // namespace

// Builds the help from the tables. line holds 255 characters and snprintf cuts what goes beyond,
// the newline too. The long serve row comes to 248, so a further option in its synopsis needs a
// larger buffer.
std::string help_text() {
    std::string h = std::string("usage: ") + usage_line + "\n" + about_line + "\n\ncommands:\n";
    char line[256];
    for (const auto& c : command_table) {
        // A synopsis wider than its column gets a line to itself, and the empty string padded to
        // 48 puts the help text under the others. The 48 here and in both formats must change
        // together.
        if (std::strlen(c.synopsis) > 48)
            std::snprintf(line, sizeof line, "  %s\n  %-48s %s\n", c.synopsis, "", c.help);
        else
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
        // A left part over 20 characters is not cut; "--format text|json|csv" has 22 and merely
        // pushes its help to the right.
        std::snprintf(line, sizeof line, "  %-20s %s\n", left.c_str(), o.help);
        h += line;
    }
    h += "\nexit status:";
    // Status 5 begins a new line to keep the list from running too wide, and the last entry ends
    // in a newline in place of a comma.
    for (int code = 0; code < 6; ++code)
        h += std::string(code == 5 ? "\n" : " ") + std::to_string(code) + " " + exit_statuses[code] + (code < 5 ? "," : "\n");
    return h;
}

// The same tables as one JSON object on a single line. Every text goes through json_string, which
// adds the quotes, and rows without a command name are listed like the others.
std::string help_json() {
    std::string j = "{\"usage\":" + json_string(usage_line) + ",\"about\":" + json_string(about_line) + ",\"commands\":[";
    bool first = true;
    for (const auto& c : command_table) {
        j += std::string(first ? "" : ",") + "{\"synopsis\":" + json_string(c.synopsis) + ",\"help\":" + json_string(c.help) + "}";
        first = false;
    }
    j += "],\"options\":[";
    // Reset for the second array; otherwise its first object would follow a stray comma.
    first = true;
    for (const auto& o : option_table) {
        std::string name = o.name;
        if (name.back() == '-')
            name += "NAME";
        // A flag has no "value" key at all, which also keeps its null pointer away from
        // json_string.
        j += std::string(first ? "" : ",") + "{\"option\":" + json_string(name) +
             (o.value ? ",\"value\":" + json_string(o.value) : std::string()) + ",\"help\":" + json_string(o.help) + "}";
        first = false;
    }
    j += "],\"exit_status\":{";
    for (int code = 0; code < 6; ++code)
        j += std::string(code ? "," : "") + "\"" + std::to_string(code) + "\":" + json_string(exit_statuses[code]);
    return j + "}}";
}
