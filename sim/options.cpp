// SPDX-License-Identifier: GPL-3.0-or-later
// zulsim's options, shared by the zulsim program ("--load 10") and zulan --simulate
// ("--sim-load 10"). One table drives the parsing and the help.
#include "sim/zulsim.h"

#include <cstdlib>

namespace zulsim {
namespace {

// Parsing walks the arguments, finds the table row whose name matches what follows the prefix,
// checks the value against that row's range, then calls the row's setter to store it in Options.
// The setter therefore gets a number already known to be in range, or 0 when the row is a flag or
// takes text. The help is built from the same rows, so a new option needs a row here and no change
// to the parser.
struct Row {
    const char* name;
    const char* arg;                  // what it takes, as the help names it; nullptr for a flag
    const char* help;
    double lo, hi;                    // the range of a number; lo > hi: any non-empty text
    void (*set)(Options&, double, const std::string&);
    bool program_only;                // the zulsim program's alone (no --sim- form)
};

constexpr double text = 1, none = 0;   // lo, hi of a text value (lo > hi)

// The setters cast without checking, so each range must fit the field's type: 1e9 fits an int,
// 4294967295 a 32-bit unsigned. Casting to int drops a fraction, so "--vmax 120.7" stores 120. The
// 999 limits keep the codes to the three digits that GMAX's reply gives them.
const Row table[] = {
    {"vmax", "CODE", "maximum voltage code GMAX reports, 0.1 V units (300)", 0, 999,
     [](Options& o, double v, const std::string&) { o.vmax = static_cast<int>(v); }, false},
    {"cmax", "CODE", "maximum current code GMAX reports, 0.01 A units (250)", 0, 999,
     [](Options& o, double v, const std::string&) { o.cmax = static_cast<int>(v); }, false},
    {"load", "OHMS", "resistive load on the output (10)", 1e-3, 1e9,
     [](Options& o, double v, const std::string&) { o.load_ohms = v; }, false},
    {"silent", nullptr, "neither echo nor answer (no supply on the line)", 0, 0,
     [](Options& o, double, const std::string&) { o.silent = true; }, false},
    {"silent-after", "N", "answer N commands, then neither echo nor answer (1: the probe only)", 0, 1e9,
     [](Options& o, double v, const std::string&) { o.silent_after = static_cast<int>(v); }, false},
    {"answer-from", "N", "ignore GMAX until its Nth arrival (1)", 1, 1e6,
     [](Options& o, double v, const std::string&) { o.answer_from = static_cast<int>(v); }, false},
    {"late", "MS", "delay every reply by MS milliseconds (0)", 0, 60000,
     [](Options& o, double v, const std::string&) { o.late_ms = static_cast<int>(v); }, false},
    {"drop-echo", "P", "lose each echo with probability P (0)", 0, 1,
     [](Options& o, double v, const std::string&) { o.drop_echo = v; }, false},
    {"noise", "P", "replace each byte sent with a random one with probability P (0)", 0, 1,
     [](Options& o, double v, const std::string&) { o.noise = v; }, false},
    {"hangup-after", "S", "hang the line up S seconds after the start (never)", 0, 1e7,
     [](Options& o, double v, const std::string&) { o.hangup_after = v; }, false},
    {"back-after", "S", "after a hang-up, come back S seconds later on a new pty (and its link)", 0,
     1e7, [](Options& o, double v, const std::string&) { o.back_after = v; }, false},
    {"time-scale", "F", "run program steps F times faster than real time (1)", 1e-3, 1e6,
     [](Options& o, double v, const std::string&) { o.time_scale = v; }, false},
    {"seed", "N", "seed of the fault generator (1)", 0, 4294967295.0,
     [](Options& o, double v, const std::string&) { o.seed = static_cast<unsigned>(v); }, false},
    {"log", "FILE", "log every byte received and sent, with its time", text, none,
     [](Options& o, double, const std::string& v) { o.log_path = v; }, false},
    {"link", "PATH", "make PATH a symlink to the pseudo-terminal", text, none,
     [](Options& o, double, const std::string& v) { o.link = v; }, false},
    {"help", nullptr, "show this help and end", 0, 0,
     [](Options& o, double, const std::string&) { o.help = true; }, true},
    {"version", nullptr, "show the program's name and version and end", 0, 0,
     [](Options& o, double, const std::string&) { o.version = true; }, true},
};

// Accepts the text only if strtod consumes it to the end, so "10x" fails at the x. On failure out
// is left as it was.
bool number(const std::string& text, double lo, double hi, double& out) {
    // strtod would stop at once on an empty string, with end on the terminator, and pass it as 0.
    if (text.empty())
        return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Written as a negated "inside the range" so that NaN, which compares false with everything,
    // is refused too.
    if (*end != 0 || !(v >= lo && v <= hi))
        return false;
    out = v;
    return true;
}

bool ours(const Row& r, const std::string& prefix) { return prefix == "--" || !r.program_only; }

} // namespace

std::vector<OptionRow> option_rows(const std::string& prefix) {
    std::vector<OptionRow> rows;
    // A flag's null arg becomes an empty string here, since a std::string must not be built from a
    // null pointer.
    for (const auto& r : table)
        if (ours(r, prefix))
            rows.push_back({prefix + r.name, r.arg ? r.arg : "", r.help});
    return rows;
}

std::string options_help(const std::string& prefix) {
    std::string h;
    for (const auto& r : option_rows(prefix)) {
        std::string left = r.name + (r.arg.empty() ? "" : " " + r.arg);
        // Pads the left column to 24 characters, or to two spaces past a longer entry: "--load
        // OHMS" has 11 characters and becomes 24, while 23 would become 25.
        left.resize(left.size() + 2 < 24 ? 24 : left.size() + 2, ' ');
        h += "  " + left + r.help + "\n";
    }
    return h;
}

// Options are stored as they are met, so a repeated one overwrites the earlier value, and after a
// failure o keeps what came before the bad argument.
bool parse_options(const std::vector<std::string>& args, const std::string& prefix,
                   Options& o, std::string& error) {
    const bool all_ours = prefix == "--";
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A bare prefix with no name after it is treated like an argument that lacks the prefix.
        if (a.compare(0, prefix.size(), prefix) != 0 || a.size() == prefix.size()) {
            if (!all_ours)
                continue;   // the calling program's
            error = "unexpected argument \"" + a + "\"";
            return false;
        }
        std::string name = a.substr(prefix.size()), value;
        bool has_value = false;
        // Splits at the first '=' only, so a value may contain others. "--load=10" gives the name
        // "load" and the value "10"; the value must be copied before the name is cut.
        if (const size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            has_value = true;
        }
        const Row* row = nullptr;
        for (const auto& r : table)
            if (name == r.name && ours(r, prefix))
                row = &r;
        if (!row) {
            error = "unknown option " + prefix + name;
            return false;
        }
        // has_value, not the value's text, decides here, so "--silent=" is refused although
        // nothing follows the '='.
        if (!row->arg) {
            if (has_value) {
                error = prefix + name + " takes no value";
                return false;
            }
            row->set(o, 0, "");
            continue;
        }
        // The next argument is taken unless it begins with "--", whatever the prefix, so another
        // option is not swallowed. "--load -5" does take "-5", which then fails the range check.
        // After "--load=" nothing is taken and the empty value is reported below.
        if (!has_value && i + 1 < args.size() && args[i + 1].compare(0, 2, "--") != 0)
            value = args[++i];
        if (value.empty()) {
            error = prefix + name + " needs " + row->arg;
            return false;
        }
        double v = 0;
        if (row->lo <= row->hi && !number(value, row->lo, row->hi, v)) {
            error = prefix + name + ": bad value \"" + value + "\"";
            return false;
        }
        row->set(o, v, value);
    }
    return true;
}

} // namespace zulsim
