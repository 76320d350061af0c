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
    Kind kind;
    const char* help;
};

const OptionRow option_table[] = {
    {"--port", "PATH", "", TEXT, "serial device or tcp://HOST:PORT (else $ZULAN_PORT, $ZULAN_COM1, /dev/ttyS0)"},
    {"--simulate", nullptr, "", FLAG, "use the built-in simulated supply"},
    {"--sim-", "VALUE", "", TEXT, "--sim-NAME VALUE: option --NAME of the simulated supply (see zulsim)"},
    {"--json", nullptr, "", FLAG, "print JSON (one object a line) instead of text"},
    {"--stay-remote", nullptr, "", FLAG, "leave the supply under remote control (no ENDS at the end)"},
    {"--voltage", "V", "set", TEXT, "set: the voltage set-point in volts"},
    {"--current", "A", "set", TEXT, "set: the current set-point in amperes"},
    {"--cycles", "N", "program", CYCLES, "program run: run N cycles, 0-9 (0 until stopped; default 1)"},
    {"--follow", nullptr, "program", FLAG, "program run: print readings until the run ends; Ctrl-C sends STOP"},
    {"--interval", "S", "watch log serve", SECONDS, "watch, log, serve: seconds between readings (default 1; 0 as fast as the line allows)"},
    {"--count", "N", "watch", COUNT, "watch: stop after N readings"},
    {"--duration", "S", "watch log", SECONDS, "watch, log: stop after S seconds"},
    {"--listen", "HOST:PORT", "serve", TEXT, "serve: address to listen on (default 127.0.0.1:5025)"},
    {"--metrics", "[ADDR:]PORT", "serve", TEXT, "serve: Prometheus metrics at http://ADDR:PORT/metrics (ADDR 127.0.0.1 by default)"},
    {"--mqtt", "URL", "serve", TEXT, "serve: publish to the MQTT broker at mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
    {"--mqtt-ca", "FILE", "serve", TEXT, "serve: mqtts: the CA certificates that sign the broker's (default: the system's)"},
    {"--mqtt-credentials", "FILE", "serve", TEXT, "serve: username=/password= lines, mode 0600 (else $ZULAN_MQTT_USERNAME, $ZULAN_MQTT_PASSWORD)"},
    {"--mqtt-prefix", "PREFIX", "serve", TEXT, "serve: the topics are PREFIX/NAME/... (default zulan)"},
    {"--name", "NAME", "serve", TEXT, "serve: this supply's name in the metrics and the topics (default: from the device)"},
    {"--ha-discovery", nullptr, "serve", FLAG, "serve: announce the supply to Home Assistant (MQTT discovery)"},
    {"--allow-set", nullptr, "serve", FLAG, "serve: take new set-points from PREFIX/NAME/set (MQTT)"},
    {"--http", "[ADDR:]PORT", "serve", TEXT, "serve: the web page with the live plot at http://ADDR:PORT/ (ADDR 127.0.0.1 by default)"},
    {"--token-file", "FILE", "serve", TEXT, "serve: the web page's token, one line, mode 0600 (needed off loopback)"},
    {"--output", "FILE", "plot", TEXT, "plot: -o FILE: write the figure to FILE.svg or FILE.png"},
    {"--help", nullptr, "", FLAG, "print this help and exit"},
    {"--version", nullptr, "", FLAG, "print the version and exit"},
};

struct CommandRow {
    const char* name;
    const char* synopsis;
    const char* help;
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
    {"serve", "serve [--listen HOST:PORT] [--metrics [ADDR:]PORT] [--mqtt URL] [--http [ADDR:]PORT]", "an SCPI server on a raw TCP socket; Prometheus metrics, MQTT, a web page", 0, 0},
    {"plot", "plot LOG.csv -o FILE.svg|FILE.png", "voltage, current and power of a log as a figure", 1, 1},
    {"local", "local", "return the supply to local control (ENDS)", 0, 0},
    {"ports", "ports", "the serial devices of this machine and whether they can be opened", 0, 0},
};

const OptionRow* find_option(const std::string& name) {
    for (const auto& o : option_table) {
        const size_t n = std::strlen(o.name);
        if (o.name[n - 1] == '-' ? name.size() > n && name.compare(0, n, o.name) == 0 : name == o.name)
            return &o;
    }
    return nullptr;
}

bool for_command(const OptionRow& o, const std::string& command) {
    if (!*o.commands || command.empty())
        return true;
    const std::string list = std::string(" ") + o.commands + " ";
    return list.find(" " + command + " ") != std::string::npos;
}

int take_value(const OptionRow& o, const std::string& name, const std::string& v, Args& a) {
    if (o.kind == SECONDS) {
        const double s = plain_number(v, true) ? std::atof(v.c_str()) : -1;
        if (s < 0 || s > 7 * 86400.0)
            return usage_error(name + " " + v + ": not a number of seconds (0 to 604800)");
        if (name == "--interval")
            a.interval_s = s;
        else
            a.duration_s = s;
        return 0;
    }
    if (o.kind == COUNT) {
        const long n = v.find_first_not_of("0123456789") == std::string::npos && !v.empty() && v.size() < 10
                           ? std::atol(v.c_str())
                           : 0;
        if (n < 1)
            return usage_error(name + " " + v + ": not a count of 1 or more");
        a.count = n;
        return 0;
    }
    if (o.kind == CYCLES) {
        if (v.size() != 1 || v[0] < '0' || v[0] > '9')
            return usage_error(name + " " + v + ": not a cycle count 0-9");
        a.cycles = v[0] - '0';
        return 0;
    }
    if (name == "--port")
        a.port = v;
    else if (name == "--voltage")
        a.has_voltage = true, a.voltage = v;
    else if (name == "--current")
        a.has_current = true, a.current = v;
    else if (name == "--listen")
        a.listen = v;
    else if (name == "--metrics")
        a.metrics = v;
    else if (name == "--mqtt")
        a.mqtt = v;
    else if (name == "--mqtt-ca")
        a.mqtt_ca = v;
    else if (name == "--mqtt-credentials")
        a.mqtt_credentials = v;
    else if (name == "--mqtt-prefix")
        a.mqtt_prefix = v;
    else if (name == "--name")
        a.name = v;
    else if (name == "--output")
        a.output = v;
    else if (name == "--http")
        a.http = v;
    else if (name == "--token-file")
        a.token_file = v;
    else {   // --sim-NAME
        a.sim_args.push_back(name);
        a.sim_args.push_back(v);
    }
    return 0;
}

void take_flag(const std::string& name, Args& a) {
    if (name == "--simulate") a.simulate = true;
    else if (name == "--json") a.json = true;
    else if (name == "--stay-remote") a.stay_remote = true;
    else if (name == "--follow") a.follow = true;
    else if (name == "--ha-discovery") a.ha_discovery = true;
    else if (name == "--allow-set") a.allow_set = true;
    else if (name == "--help") a.help = true;
    else if (name == "--version") a.version = true;
}

} // namespace

int usage_error(const std::string& what) {
    std::fprintf(stderr, "zulctl: %s; try --help\n", what.c_str());
    return 2;
}

int parse_args(const std::vector<std::string>& given, Args& a) {
    // -o is the one short option (plot's output, as compilers and converters have it).
    std::vector<std::string> argv = given;
    for (std::string& w : argv)
        if (w == "-o")
            w = "--output";
    // The command first, so that each option can be checked against it.
    size_t command_at = argv.size();
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& w = argv[i];
        if (w.rfind("--", 0) == 0) {
            const OptionRow* o = find_option(w.substr(0, w.find('=')));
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
    if (a.help || a.version)
        return 0;
    if (!a.sim_args.empty() && !a.simulate)
        return usage_error(a.sim_args[0] + ": only with --simulate");
    if (a.command.empty())
        return usage_error("no command given");
    const CommandRow* c = nullptr;
    for (const auto& row : command_table)
        if (row.name && a.command == row.name)
            c = &row;
    if (!c)
        return usage_error(a.command + ": unknown command");
    if (static_cast<int>(a.words.size()) < c->min_words)
        return usage_error(a.command + ": missing word (see its synopsis)");
    if (static_cast<int>(a.words.size()) > c->max_words)
        return usage_error(a.command + " " + a.words[c->max_words] + ": unexpected word");
    return 0;
}

std::string help_text() {
    std::string h = "usage: zulctl [--port PATH] [--simulate] [--json] [--stay-remote] COMMAND ...\n"
                    "Works a ZUL power supply on a serial line from the shell.\n\ncommands:\n";
    char line[256];
    for (const auto& c : command_table) {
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
    h += "\nexit status: 0 done, 1 device lost, 2 usage, 3 no supply answered, 4 value refused,\n"
         "5 device cannot be opened\n";
    return h;
}
