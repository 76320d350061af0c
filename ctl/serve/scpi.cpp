// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/serve/scpi.h"

#include "ctl/serve/core.h"
#include "ctl/cmd/link.h"
#include "ctl/value.h"
#include "protocol/COMPORT.h"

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

void idn(Call& k) {
    if (no_param(k))
        k.answer = "ZUL,PSU " + format("%.1fV", core::state().voltage_max_V) + " " +
                   format("%.2fA", core::state().current_max_A) + ",0,zulctl " + ZULAN_VERSION;
}

// *RST: a safe state, the same on every call: a running program stopped, 0.0 V, 0.01 A.
void rst(Call& k) {
    if (!no_param(k))
        return;
    bool ok = core::state().running ? echoed(&STOP, 5) : true;
    ok = core::set_level(1, 0) == core::APPLIED && ok;
    ok = core::set_level(2, 1) == core::APPLIED && ok;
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
    if (no_param(k))
        k.answer = core::fresh_reading(0) ? "0" : "1";
}

void sav_rcl(Call& k, bool save) {
    long n = 0;
    if (!whole_param(k, 9, n))
        return;
    if (n < 1) {
        push_error(k.c, -222);
        return;
    }
    if ((save ? core::save(static_cast<int>(n)) : core::recall(static_cast<int>(n))) != core::APPLIED)
        push_error(k.c, -240);
}
void sav(Call& k) { sav_rcl(k, true); }
void rcl(Call& k) { sav_rcl(k, false); }

// ---- Levels ----------------------------------------------------------------------------

// VOLTage / CURRent: a number with an optional unit, MINimum, MAXimum or DEFault; the query
// the set-point, or MIN/MAX/DEF.
void level(Call& k, int type) {
    const auto q = type == 1 ? value::VOLTS : value::AMPERES;
    const int max = type == 1 ? core::state().voltage_max_code : core::state().current_max_code;
    const int min = type == 1 ? 0 : 1;
    const std::string p = upper(k.param);
    int code = -1;
    if (keyword_is(p, "MINimum") || keyword_is(p, "DEFault"))
        code = min;
    else if (keyword_is(p, "MAXimum"))
        code = max;
    if (k.query) {
        if (code >= 0)
            k.answer = value::level_text(code, q).substr(0, value::level_text(code, q).size() - 2);
        else if (!k.param.empty())
            push_error(k.c, -108);
        else if (core::fresh_set_point(1.0) || core::state().have_set_point)
            k.answer = format(type == 1 ? "%.1f" : "%.2f",
                              type == 1 ? core::state().voltage_set_V : core::state().current_set_A);
        else
            no_answer(k);
        return;
    }
    if (k.param.empty())
        return push_error(k.c, -109);
    if (code < 0) {
        value::Decimal d;
        value::Fault f = value::parse_with_unit(k.param, q, d);
        if (f == value::OK)
            f = value::level(d, q, max, code);
        if (f != value::OK)
            return push_error(k.c, f == value::MALFORMED ? -104 : f == value::BAD_SUFFIX ? -131 : -222);
    }
    const core::Outcome o = core::set_level(type, code);
    if (o == core::REFUSED)
        push_error(k.c, -222);
    else if (o == core::FAILED)
        push_error(k.c, -240);
}
void volt(Call& k) { level(k, 1); }
void curr(Call& k) { level(k, 2); }

// ---- Measurements ------------------------------------------------------------------------

// A reading no older than 150 ms when answered (within 200 ms of the supply's output).
bool reading(Call& k) {
    core::interest(0.15);
    if (!no_param(k))
        return false;
    if (core::fresh_reading(0.15))
        return true;
    no_answer(k);
    return false;
}

void meas_volt(Call& k) {
    if (reading(k))
        k.answer = format("%.1f", core::state().voltage_V);
}
void meas_curr(Call& k) {
    if (reading(k))
        k.answer = format("%.2f", core::state().current_A);
}
void meas_pow(Call& k) {
    if (reading(k))
        k.answer = format("%.3f", core::state().voltage_V * core::state().current_A);
}
void outp_mode(Call& k) {
    if (reading(k))
        k.answer = core::state().constant_current ? "CC" : "CV";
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
    if (no_param(k) && core::local() != core::APPLIED)
        push_error(k.c, -240);
}
void syst_rem(Call& k) {
    if (no_param(k) && core::remote() != core::APPLIED)
        push_error(k.c, -240);
}

// The commands: a header pattern (short form in capitals, optional keywords in brackets),
// whether it is the query form, its handler, and what it needs of the supply beyond what
// the core holds.
enum Needs {
    NOTHING,     // answered from the client's own registers or the limits
    READING,     // a fresh reading (150 ms)
    SET_POINT,   // the set-point no older than a second (or MIN/MAX/DEF)
    LINE,        // an exchange with the supply
};
struct Row {
    const char* pattern;
    bool query;
    Handler handler;
    Needs needs;
};
const Row table[] = {
    {"*IDN", true, idn, NOTHING},
    {"*RST", false, rst, LINE},
    {"*CLS", false, cls, NOTHING},
    {"*ESE", false, ese, NOTHING},
    {"*ESE", true, ese, NOTHING},
    {"*ESR", true, esr, NOTHING},
    {"*SRE", false, sre, NOTHING},
    {"*SRE", true, sre, NOTHING},
    {"*STB", true, stb, NOTHING},
    {"*OPC", false, opc, NOTHING},
    {"*OPC", true, opc, NOTHING},
    {"*WAI", false, wai, NOTHING},
    {"*TST", true, tst, LINE},
    {"*SAV", false, sav, LINE},
    {"*RCL", false, rcl, LINE},
    {"[SOURce:]VOLTage[:LEVel][:IMMediate][:AMPLitude]", false, volt, LINE},
    {"[SOURce:]VOLTage[:LEVel][:IMMediate][:AMPLitude]", true, volt, SET_POINT},
    {"[SOURce:]CURRent[:LEVel][:IMMediate][:AMPLitude]", false, curr, LINE},
    {"[SOURce:]CURRent[:LEVel][:IMMediate][:AMPLitude]", true, curr, SET_POINT},
    {"MEASure[:SCALar]:VOLTage[:DC]", true, meas_volt, READING},
    {"MEASure[:SCALar]:CURRent[:DC]", true, meas_curr, READING},
    {"MEASure[:SCALar]:POWer[:DC]", true, meas_pow, READING},
    {"OUTPut:MODE", true, outp_mode, READING},
    {"SYSTem:ERRor[:NEXT]", true, syst_err, NOTHING},
    {"SYSTem:VERSion", true, syst_vers, NOTHING},
    {"SYSTem:LOCal", false, syst_loc, LINE},
    {"SYSTem:REMote", false, syst_rem, LINE},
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
void one(Client& c, const std::string& command) {
    Parsed p = parse_command(c.path, command);
    if (p.empty)
        return;
    if (p.bad_header) {
        push_error(c, -113);
        return;
    }
    c.path = p.path;
    if (!p.row) {
        push_error(c, -113);
        return;
    }
    Call k{c, std::move(p.param), p.query, ""};
    p.row->handler(k);
    if (k.query && !k.answer.empty()) {
        if (c.answered)
            c.answer += ';';
        c.answer += k.answer;
        c.answered = true;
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

void take_bytes(Client& c, const char* data, size_t n, std::deque<std::string>& lines) {
    for (size_t i = 0; i < n; ++i) {
        const char ch = data[i];
        if (ch == '\n') {
            if (c.overlong)
                c.overlong = false;
            else {
                if (!c.pending.empty() && c.pending.back() == '\r')
                    c.pending.pop_back();
                lines.push_back(c.pending);
            }
            c.pending.clear();
            continue;
        }
        if (c.overlong)
            continue;
        if (c.pending.size() >= max_line) {
            c.pending.clear();
            c.overlong = true;
            push_error(c, -223);
            continue;
        }
        c.pending += ch;
    }
}

void begin_line(Client& c, const std::string& line) {
    c.commands.clear();
    c.answer.clear();
    c.answered = false;
    c.path.clear();   // every line starts at the root
    for (unsigned char ch : line)
        if (ch < 0x20 ? ch != '\t' : ch > 0x7E) {
            push_error(c, -101);
            return;
        }
    size_t from = 0;
    for (;;) {
        const size_t semi = line.find(';', from);
        c.commands.push_back(line.substr(from, semi == std::string::npos ? std::string::npos : semi - from));
        if (semi == std::string::npos)
            break;
        from = semi + 1;
    }
}

bool busy(const Client& c) { return !c.commands.empty(); }

bool next_at_hand(const Client& c) {
    if (c.commands.empty())
        return false;
    const Parsed p = parse_command(c.path, c.commands.front());
    if (p.empty || p.bad_header || !p.row)
        return true;   // nothing, or an error queued
    // A little younger than the handler asks: it looks again a moment later.
    constexpr double margin_s = 0.01;
    switch (p.row->needs) {
    case NOTHING:
        return true;
    case READING:
        return core::reading_at_hand(0.15 - margin_s);
    case SET_POINT:
        return !p.param.empty() || core::set_point_at_hand(1.0 - margin_s);
    case LINE:
        break;
    }
    return false;
}

bool step(Client& c, std::string& answer) {
    if (!c.commands.empty()) {
        const std::string command = std::move(c.commands.front());
        c.commands.pop_front();
        one(c, command);
    }
    if (!c.commands.empty())
        return false;
    answer = c.answered ? c.answer + "\n" : "";
    c.answer.clear();
    c.answered = false;
    return true;
}

std::string execute(Client& c, const std::string& line) {
    begin_line(c, line);
    std::string answer;
    while (!step(c, answer)) {
    }
    return answer;
}

} // namespace scpi
