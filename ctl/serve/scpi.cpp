// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/serve/scpi.h"

#include "ctl/say.h"
#include "ctl/value.h"

#include "version.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace scpi {
namespace {

struct ErrorRow {
    int code;
    const char* text;
};
const ErrorRow error_rows[] = {
    {0, "No error"},
    {-101, "Invalid character"},
    {-104, "Data type error"},
    {-108, "Parameter not allowed"},
    {-109, "Missing parameter"},
    {-113, "Undefined header"},
    {-131, "Invalid suffix"},
    {-222, "Data out of range"},
    {-223, "Too much data"},
    {-240, "Hardware error"},
    {-350, "Queue overflow"},
    {-430, "Query DEADLOCKED"},
};

// "VOLTage" matches VOLT and VOLTAGE, in any case.
bool keyword_is(const std::string& word, const char* pattern) {
    std::string shortf, longf;
    for (const char* p = pattern; *p; ++p) {
        longf += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        if (std::isupper(static_cast<unsigned char>(*p)) || std::isdigit(static_cast<unsigned char>(*p)) || *p == '*')
            shortf += *p;
    }
    return word == shortf || word == longf;
}

// pattern: keywords separated by ':', optional ones in brackets: "[SOURce:]VOLTage[:LEVel]".
struct Part {
    std::string word;
    bool optional;
};

std::vector<Part> parts_of(const char* pattern) {
    std::vector<Part> out;
    std::string cur;
    bool opt = false;
    auto flush = [&] {
        if (!cur.empty())
            out.push_back({cur, opt});
        cur.clear();
    };
    for (const char* p = pattern; *p; ++p) {
        if (*p == '[') {
            flush();
            opt = true;
        } else if (*p == ']') {
            flush();
            opt = false;
        } else if (*p == ':') {
            flush();
        } else {
            cur += *p;
        }
    }
    flush();
    return out;
}

bool match_from(const std::vector<std::string>& words, size_t w, const std::vector<Part>& parts, size_t p) {
    if (p == parts.size())
        return w == words.size();
    if (parts[p].optional && match_from(words, w, parts, p + 1))
        return true;
    return w < words.size() && keyword_is(words[w], parts[p].word.c_str()) && match_from(words, w + 1, parts, p + 1);
}

bool header_is(const std::vector<std::string>& words, const char* pattern) {
    return match_from(words, 0, parts_of(pattern), 0);
}

std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    const size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

const char* const no_value = "9.91E+37";   // SCPI's not-a-number

std::string format(const char* fmt, double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// What a handler is given, and gives back.
struct Call {
    Client& c;
    Instrument& inst;
    std::string param;    // trimmed, "" for none
    bool query;
    std::string answer;   // a query's answer
};

using Handler = void (*)(Call&);

bool no_param(Call& k) {
    if (k.param.empty())
        return true;
    push_error(k.c, -108);
    return false;
}

// A whole number 0-cap as a parameter; -109 missing, -104 no number, -222 beyond cap.
bool whole_param(Call& k, long cap, long& n) {
    if (k.param.empty()) {
        push_error(k.c, -109);
        return false;
    }
    value::Decimal d;
    if (value::parse(k.param, d) != value::OK) {
        push_error(k.c, -104);
        return false;
    }
    if (!value::whole(d, cap, n)) {
        push_error(k.c, -222);
        return false;
    }
    return true;
}

// The answer when the supply gave none: -240 and SCPI's not-a-number.
void no_answer(Call& k) {
    push_error(k.c, -240);
    k.answer = no_value;
}

// ---- IEEE 488.2 common commands -------------------------------------------------------

// The supply that is there: its limits name the model; while none answers, only the maker.
void idn(Call& k) {
    if (!no_param(k))
        return;
    int vmax = 0, cmax = 0;
    const std::string model = k.inst.limits(vmax, cmax)
                                  ? "PSU " + format("%.1fV", vmax / 10.0) + " " + format("%.2fA", cmax / 100.0)
                                  : std::string("PSU");
    k.answer = "ZUL," + model + ",0,zulctl " + ZULAN_VERSION;
}

// *RST: a safe state, the same on every call: a running program stopped, 0.0 V, 0.01 A.
void rst(Call& k) {
    if (!no_param(k))
        return;
    bool ok = k.inst.running() ? k.inst.stop_program() == core::APPLIED : true;
    ok = k.inst.set_level(1, 0) == core::APPLIED && ok;
    ok = k.inst.set_level(2, 1) == core::APPLIED && ok;
    if (!ok)
        push_error(k.c, -240);
}

void cls(Call& k) {
    if (no_param(k)) {
        k.c.errors.clear();
        k.c.esr = 0;
    }
}

// *ESE/*SRE n, and their queries.
void register_command(Call& k, int& reg) {
    if (k.query) {
        if (no_param(k))
            k.answer = std::to_string(reg);
        return;
    }
    long n = 0;
    if (whole_param(k, 255, n))
        reg = static_cast<int>(n);
}
void ese(Call& k) { register_command(k, k.c.ese); }
void sre(Call& k) { register_command(k, k.c.sre); }

void esr(Call& k) {
    if (no_param(k)) {
        k.answer = std::to_string(k.c.esr);
        k.c.esr = 0;
    }
}

// The status byte: bit 2 the error queue holds an entry, bit 5 an enabled event, bit 6 the
// summary of the enabled bits.
void stb(Call& k) {
    if (!no_param(k))
        return;
    int b = (k.c.errors.empty() ? 0 : 4) | ((k.c.esr & k.c.ese) ? 32 : 0);
    if (b & k.c.sre & ~64)
        b |= 64;
    k.answer = std::to_string(b);
}

// Every command is done when the next is taken: *OPC sets its event bit, *OPC? answers 1.
void opc(Call& k) {
    if (!no_param(k))
        return;
    if (k.query)
        k.answer = "1";
    else
        k.c.esr |= 1;
}
void wai(Call& k) { no_param(k); }

// *TST?: 0 when the supply answers a reading, 1 when it does not.
void tst(Call& k) {
    double v = 0, i = 0;
    bool cc = false;
    if (no_param(k))
        k.answer = k.inst.reading(0, v, i, cc) ? "0" : "1";
}

void sav_rcl(Call& k, bool save) {
    long n = 0;
    if (!whole_param(k, 9, n))
        return;
    if (n < 1) {
        push_error(k.c, -222);
        return;
    }
    if ((save ? k.inst.save(static_cast<int>(n)) : k.inst.recall(static_cast<int>(n))) != core::APPLIED)
        push_error(k.c, -240);
}
void sav(Call& k) { sav_rcl(k, true); }
void rcl(Call& k) { sav_rcl(k, false); }

// ---- Levels ----------------------------------------------------------------------------

// VOLTage / CURRent: a number with an optional unit, MINimum, MAXimum or DEFault; the query
// the set-point, or MIN/MAX/DEF.
void level(Call& k, int type) {
    const auto q = type == 1 ? value::VOLTS : value::AMPERES;
    int vmax = 0, cmax = 0;
    const bool limits_known = k.inst.limits(vmax, cmax);
    const int max = type == 1 ? vmax : cmax;
    const int min = type == 1 ? 0 : 1;
    const std::string p = upper(k.param);
    int code = -1;
    if (keyword_is(p, "MINimum") || keyword_is(p, "DEFault"))
        code = min;
    else if (keyword_is(p, "MAXimum"))
        code = max;
    if (k.query) {
        double v = 0, i = 0;
        if (code >= 0 && (limits_known || code == min))
            k.answer = value::level_text(code, q).substr(0, value::level_text(code, q).size() - 2);
        else if (code >= 0)
            no_answer(k);   // MAXimum of a supply whose limits are not known
        else if (!k.param.empty())
            push_error(k.c, -108);
        else if (k.inst.set_point(1.0, v, i))
            k.answer = format(type == 1 ? "%.1f" : "%.2f", type == 1 ? v : i);
        else
            no_answer(k);
        return;
    }
    if (k.param.empty())
        return push_error(k.c, -109);
    if (!limits_known)
        return push_error(k.c, -240);   // no supply answered the probe: nothing is sent
    if (code < 0) {
        value::Decimal d;
        value::Fault f = value::parse_with_unit(k.param, q, d);
        if (f == value::OK)
            f = value::level(d, q, max, code);
        if (f != value::OK)
            return push_error(k.c, f == value::MALFORMED ? -104 : f == value::BAD_SUFFIX ? -131 : -222);
    }
    const core::Outcome o = k.inst.set_level(type, code);
    if (o == core::REFUSED)
        push_error(k.c, -222);
    else if (o == core::FAILED)
        push_error(k.c, -240);
}
void volt(Call& k) { level(k, 1); }
void curr(Call& k) { level(k, 2); }

// ---- Measurements ------------------------------------------------------------------------

// A reading no older than 150 ms when answered (within 200 ms of the supply's output).
struct Reading {
    double v = 0, i = 0;
    bool cc = false;
};
bool reading(Call& k, Reading& r) {
    if (!no_param(k))
        return false;
    if (k.inst.reading(core::asked_age_s, r.v, r.i, r.cc))
        return true;
    no_answer(k);
    return false;
}

void meas_volt(Call& k) {
    if (Reading r; reading(k, r))
        k.answer = format("%.1f", r.v);
}
void meas_curr(Call& k) {
    if (Reading r; reading(k, r))
        k.answer = format("%.2f", r.i);
}
void meas_pow(Call& k) {
    if (Reading r; reading(k, r))
        k.answer = format("%.3f", r.v * r.i);
}
void outp_mode(Call& k) {
    if (Reading r; reading(k, r))
        k.answer = r.cc ? "CC" : "CV";
    else if (k.answer == no_value)
        k.answer = "NONE";
}

// ---- System ------------------------------------------------------------------------------

void syst_err(Call& k) {
    if (!no_param(k))
        return;
    int code = 0;
    if (!k.c.errors.empty()) {
        code = k.c.errors.front();
        k.c.errors.pop_front();
    }
    k.answer = std::to_string(code) + ",\"" + error_text(code) + "\"";
}
void syst_vers(Call& k) {
    if (no_param(k))
        k.answer = "1999.0";
}
void syst_loc(Call& k) {
    if (no_param(k) && k.inst.local() != core::APPLIED)
        push_error(k.c, -240);
}
void syst_rem(Call& k) {
    if (no_param(k) && k.inst.remote() != core::APPLIED)
        push_error(k.c, -240);
}

// The commands: a header pattern (short form in capitals, optional keywords in brackets),
// whether it is the query form, and its handler.
struct Row {
    const char* pattern;
    bool query;
    Handler handler;
};
const Row table[] = {
    {"*IDN", true, idn},
    {"*RST", false, rst},
    {"*CLS", false, cls},
    {"*ESE", false, ese},
    {"*ESE", true, ese},
    {"*ESR", true, esr},
    {"*SRE", false, sre},
    {"*SRE", true, sre},
    {"*STB", true, stb},
    {"*OPC", false, opc},
    {"*OPC", true, opc},
    {"*WAI", false, wai},
    {"*TST", true, tst},
    {"*SAV", false, sav},
    {"*RCL", false, rcl},
    {"[SOURce:]VOLTage[:LEVel][:IMMediate][:AMPLitude]", false, volt},
    {"[SOURce:]VOLTage[:LEVel][:IMMediate][:AMPLitude]", true, volt},
    {"[SOURce:]CURRent[:LEVel][:IMMediate][:AMPLitude]", false, curr},
    {"[SOURce:]CURRent[:LEVel][:IMMediate][:AMPLitude]", true, curr},
    {"MEASure[:SCALar]:VOLTage[:DC]", true, meas_volt},
    {"MEASure[:SCALar]:CURRent[:DC]", true, meas_curr},
    {"MEASure[:SCALar]:POWer[:DC]", true, meas_pow},
    {"OUTPut:MODE", true, outp_mode},
    {"SYSTem:ERRor[:NEXT]", true, syst_err},
    {"SYSTem:VERSion", true, syst_vers},
    {"SYSTem:LOCal", false, syst_loc},
    {"SYSTem:REMote", false, syst_rem},
};

const Row* find(const std::vector<std::string>& words, bool query) {
    for (const auto& r : table)
        if (r.query == query && header_is(words, r.pattern))
            return &r;
    return nullptr;
}

std::vector<std::string> split_header(const std::string& header) {
    std::vector<std::string> words;
    size_t from = 0;
    for (;;) {
        const size_t colon = header.find(':', from);
        words.push_back(header.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    return words;
}

// A command taken apart: its row (null when none matches), whether it is a query, its
// parameter, and the path the next header of the line is looked up below.
struct Parsed {
    bool empty = false;       // nothing but blanks
    bool bad_header = false;  // an empty keyword ("VOLT::LEV")
    const Row* row = nullptr;
    bool query = false;
    std::string param;
    std::string path;
};

// Compound messages as SCPI has them: a header is looked up below the previous header's
// path, a leading ':' starts again from the root, and a common command (*...) leaves the
// path as it is. A header not found below the path is looked up from the root, as
// instruments commonly do.
Parsed parse_command(const std::string& path_before, const std::string& command) {
    Parsed out;
    out.path = path_before;
    const std::string cmd = trim(command);
    if (cmd.empty()) {
        out.empty = true;
        return out;
    }
    const size_t space = cmd.find_first_of(" \t");
    std::string header = upper(space == std::string::npos ? cmd : cmd.substr(0, space));
    out.param = space == std::string::npos ? "" : trim(cmd.substr(space));
    out.query = !header.empty() && header.back() == '?';
    if (out.query)
        header.pop_back();
    const bool common = !header.empty() && header[0] == '*';
    const bool absolute = !header.empty() && header[0] == ':';
    if (absolute)
        header.erase(0, 1);
    const std::vector<std::string> typed = split_header(header);
    for (const auto& w : typed)
        if (w.empty()) {
            out.bad_header = true;
            return out;
        }
    std::vector<std::string> words = typed;
    if (!common && !absolute && !path_before.empty()) {
        words = split_header(path_before);
        words.insert(words.end(), typed.begin(), typed.end());
        out.row = find(words, out.query);
        if (!out.row)
            words = typed;
    }
    if (!out.row)
        out.row = find(words, out.query);
    if (!common) {
        std::string path;
        for (size_t i = 0; i + 1 < words.size(); ++i)
            path += (path.empty() ? "" : ":") + words[i];
        out.path = path;
    }
    return out;
}

// One command of a line.
void one(Client& c, std::string& path, std::string& answer, bool& answered, Instrument& inst,
         const std::string& command) {
    Parsed p = parse_command(path, command);
    if (p.empty)
        return;
    if (p.bad_header) {
        push_error(c, -113);
        return;
    }
    path = p.path;
    if (!p.row) {
        push_error(c, -113);
        return;
    }
    Call k{c, inst, std::move(p.param), p.query, ""};
    p.row->handler(k);
    if (k.query && !k.answer.empty()) {
        if (answered)
            answer += ';';
        answer += k.answer;
        answered = true;
    }
}
} // namespace

const char* error_text(int code) {
    for (const auto& r : error_rows)
        if (r.code == code)
            return r.text;
    return "";
}

void push_error(Client& c, int code) {
    // The event bit of its class: command, execution, device-dependent or query error.
    const int bits[] = {0, 32, 16, 8, 4};
    const int cls = -code / 100;
    if (cls >= 1 && cls <= 4)
        c.esr |= bits[cls];
    if (c.errors.size() >= max_errors) {
        c.errors.back() = -350;
        return;
    }
    c.errors.push_back(code);
}

const char* const too_long_line = "\x01too long";

void take_bytes(Input& in, const char* data, size_t n, std::deque<std::string>& lines) {
    for (size_t i = 0; i < n; ++i) {
        const char ch = data[i];
        if (ch == '\n') {
            if (in.overlong)
                in.overlong = false;
            else {
                if (!in.pending.empty() && in.pending.back() == '\r')
                    in.pending.pop_back();
                // An empty line asks nothing: it is not even queued (a flood of newlines
                // costs no work).
                if (!in.pending.empty())
                    lines.push_back(in.pending);
            }
            in.pending.clear();
            continue;
        }
        if (in.overlong)
            continue;
        if (in.pending.size() >= max_line) {
            in.pending.clear();
            in.overlong = true;
            lines.push_back(too_long_line);
            continue;
        }
        in.pending += ch;
    }
}

std::string execute(Client& c, const std::string& line, Instrument& inst) {
    if (line == too_long_line) {
        push_error(c, -223);
        return "";
    }
    for (unsigned char ch : line)
        if (ch < 0x20 ? ch != '\t' : ch > 0x7E) {
            push_error(c, -101);
            return "";
        }
    // Every line starts at the root; a command's header is read below the one before it.
    std::string path, answer;
    bool answered = false;
    size_t from = 0;
    for (;;) {
        const size_t semi = line.find(';', from);
        one(c, path, answer, answered, inst, line.substr(from, semi == std::string::npos ? std::string::npos : semi - from));
        if (semi == std::string::npos)
            break;
        from = semi + 1;
    }
    return answered ? answer + "\n" : "";
}

bool Live::reading(double max_age_s, double& volts, double& amperes, bool& constant_current) {
    c_.interest(max_age_s);
    if (!c_.fresh_reading(max_age_s))
        return false;
    volts = c_.voltage();
    amperes = c_.current();
    constant_current = c_.constant_current();
    return true;
}

bool Live::set_point(double max_age_s, double& volts, double& amperes) {
    c_.fresh_set_point(max_age_s);
    return c_.set_point(volts, amperes);
}

bool Live::running() {
    c_.fresh_reading(core::asked_age_s);
    return c_.running();
}

bool AtHand::reading(double max_age_s, double& volts, double& amperes, bool& constant_current) {
    asked_for_reading = true;
    if (s_.fresh && !s_.changed_since_reading && unix_now() - s_.reading_unix_s < max_age_s) {
        volts = s_.voltage_V;
        amperes = s_.current_A;
        constant_current = s_.constant_current;
        return true;
    }
    // A silent supply was tried a moment ago: the answer is that there is none.
    if (s_.link == frontend::Snapshot::silent && unix_now() < s_.quiet_until_unix_s)
        return false;
    return needs(false);
}

bool AtHand::set_point(double max_age_s, double& volts, double& amperes) {
    if (s_.set_point_current() && unix_now() - s_.set_point_unix_s < max_age_s) {
        volts = s_.set_voltage_V;
        amperes = s_.set_current_A;
        return true;
    }
    return needs(false);
}

bool AtHand::limits(int& volt_code, int& curr_code) {
    if (!s_.limits_current())
        return needs(false);
    volt_code = static_cast<int>(s_.limit_voltage_V * 10 + 0.5);
    curr_code = static_cast<int>(s_.limit_current_A * 100 + 0.5);
    return true;
}

} // namespace scpi
