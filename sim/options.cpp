// zulsim's options, shared by the zulsim program ("--load 10") and zulan --simulate
// ("--sim-load 10").
#include "sim/zulsim.h"

#include <cstdlib>

namespace zulsim {
namespace {

struct Known {
    const char* name;
    const char* arg;    // nullptr for a flag
    const char* help;
};

const Known known_options[] = {
    {"vmax", "CODE", "maximum voltage code GMAX reports, 0.1 V units (300)"},
    {"cmax", "CODE", "maximum current code GMAX reports, 0.01 A units (250)"},
    {"load", "OHMS", "resistive load on the output (10)"},
    {"silent", nullptr, "neither echo nor answer (no supply on the line)"},
    {"answer-from", "N", "ignore GMAX until its Nth arrival (1)"},
    {"late", "MS", "delay every reply by MS milliseconds (0)"},
    {"drop-echo", "P", "lose each echo with probability P (0)"},
    {"noise", "P", "replace each byte sent with a random one with probability P (0)"},
    {"hangup-after", "S", "hang the line up S seconds after the start (never)"},
    {"back-after", "S", "after a hang-up, come back S seconds later on a new pty and --link"},
    {"time-scale", "F", "run program steps F times faster than real time (1)"},
    {"seed", "N", "seed of the fault generator (1)"},
    {"log", "FILE", "log every byte received and sent, with its time"},
    {"link", "PATH", "make PATH a symlink to the pseudo-terminal"},
};

bool number(const std::string& text, double lo, double hi, double& out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (*end != 0 || !(v >= lo && v <= hi))
        return false;
    out = v;
    return true;
}

} // namespace

std::string options_help(const std::string& prefix) {
    std::string h;
    for (const auto& s : known_options) {
        std::string left = prefix + s.name + (s.arg ? std::string(" ") + s.arg : "");
        left.resize(left.size() < 24 ? 24 : left.size() + 1, ' ');
        h += "  " + left + s.help + "\n";
    }
    return h;
}

bool parse_options(const std::vector<std::string>& args, const std::string& prefix,
                   Options& o, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string name = a.substr(prefix.size()), value;
        bool has_value = false;
        if (const size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            has_value = true;
        }
        const Known* option = nullptr;
        for (const auto& s : known_options)
            if (name == s.name)
                option = &s;
        if (!option)
            continue;   // not ours
        if (!option->arg) {
            if (has_value) {
                error = a + ": takes no value";
                return false;
            }
            o.silent = true;
            continue;
        }
        if (!has_value) {
            if (i + 1 >= args.size()) {
                error = a + ": needs " + option->arg;
                return false;
            }
            value = args[++i];
        }
        double v = 0;
        bool ok = true;
        if (name == "vmax" || name == "cmax") {
            ok = number(value, 0, 999, v);
            (name == "vmax" ? o.vmax : o.cmax) = static_cast<int>(v);
        } else if (name == "load") {
            ok = number(value, 1e-3, 1e9, v);
            o.load_ohms = v;
        } else if (name == "answer-from") {
            ok = number(value, 1, 1e6, v);
            o.answer_from = static_cast<int>(v);
        } else if (name == "late") {
            ok = number(value, 0, 60000, v);
            o.late_ms = static_cast<int>(v);
        } else if (name == "drop-echo" || name == "noise") {
            ok = number(value, 0, 1, v);
            (name == "noise" ? o.noise : o.drop_echo) = v;
        } else if (name == "hangup-after") {
            ok = number(value, 0, 1e7, v);
            o.hangup_after = v;
        } else if (name == "back-after") {
            ok = number(value, 0, 1e7, v);
            o.back_after = v;
        } else if (name == "time-scale") {
            ok = number(value, 1e-3, 1e6, v);
            o.time_scale = v;
        } else if (name == "seed") {
            ok = number(value, 0, 4294967295.0, v);
            o.seed = static_cast<unsigned>(v);
        } else if (name == "log") {
            o.log_path = value;
        } else if (name == "link") {
            o.link = value;
        }
        if (!ok || value.empty()) {
            error = prefix + name + ": bad value \"" + value + "\"";
            return false;
        }
    }
    return true;
}

} // namespace zulsim
