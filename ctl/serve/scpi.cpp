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
    {-151, "Invalid string data"},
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
    std::string header;                // as typed, in capitals, for the errors' texts
    std::vector<std::string> params;   // each trimmed; none when the command has none
    bool query;
    std::string answer;                // a query's answer
};

using Handler = void (*)(Call&);

// A parameter as the errors name it: at most 32 characters of it.
std::string shown(const std::string& text) { return text.size() > 32 ? text.substr(0, 32) + "..." : text; }

std::string joined(const std::vector<std::string>& params) {
    std::string all;
    for (const auto& p : params)
        all += (all.empty() ? "" : ",") + p;
    return all;
}

bool no_param(Call& k) {
    if (k.params.empty())
        return true;
    push_error(k.c, -108, k.header + " takes no parameter: " + shown(joined(k.params)));
    return false;
}

// The one parameter of a command that takes at most one: false (and -108) for more; p is
// "" for none.
bool at_most_one(Call& k, std::string& p) {
    if (k.params.size() > 1) {
        push_error(k.c, -108, k.header + " takes one parameter: " + shown(joined(k.params)));
        return false;
    }
    p = k.params.empty() ? "" : k.params[0];
    return true;
}

// The one parameter a command needs: -108 for more, -109 for none.
bool one_param(Call& k, std::string& p) {
    if (!at_most_one(k, p))
        return false;
    if (!p.empty())
        return true;
    push_error(k.c, -109, k.header + " needs a value");
    return false;
}

// A number of the one grammar after an optional '-': SCPI's numbers may be negative, and
// -0 is 0 (no value of the supply is negative). OK, MALFORMED, or TOO_LOW for a value
// below 0.
value::Fault signed_number(const std::string& text, const value::Quantity* q, value::Decimal& d) {
    const bool negative = !text.empty() && text[0] == '-';
    const std::string rest = negative ? text.substr(1) : text;
    if (negative && (rest.empty() || rest[0] == '+' || rest[0] == '-'))
        return value::MALFORMED;
    const value::Fault f = q ? value::parse_with_unit(rest, *q, d) : value::parse(rest, d);
    if (f == value::OK && negative && !d.digits.empty())
        return value::TOO_LOW;
    return f;
}

// IEEE 488.2's decimal numeric data where an integer is meant (*ESE, *SRE): rounded, then
// 0-cap; -109 missing, -104 no number, -222 beyond.
// The one parameter as a plain number (no unit): false after -109 or -104.
bool number_param(Call& k, std::string& p, value::Decimal& d, value::Fault& f) {
    if (!one_param(k, p))
        return false;
    f = signed_number(p, nullptr, d);
    if (f == value::MALFORMED) {
        push_error(k.c, -104, k.header + " takes a number: " + shown(p));
        return false;
    }
    return true;
}

bool rounded_param(Call& k, long cap, long& n) {
    std::string p;
    value::Decimal d;
    value::Fault f;
    if (!number_param(k, p, d, f))
        return false;
    // A value below 0 that rounds to 0 is 0 ("-0.4").
    n = value::rounded(d, cap + 1);
    if ((f == value::TOO_LOW && n > 0) || n > cap) {
        push_error(k.c, -222, k.header + " " + shown(p) + " is not 0-" + std::to_string(cap));
        return false;
    }
    if (f == value::TOO_LOW)
        n = 0;
    return true;
}

// A whole number 1-cap as a parameter (a memory); -109 missing, -104 no number, -222
// beyond.
bool memory_param(Call& k, long cap, long& n) {
    std::string p;
    value::Decimal d;
    value::Fault f;
    if (!number_param(k, p, d, f))
        return false;
    if (f != value::OK || !value::whole(d, cap, n) || n < 1) {
        push_error(k.c, -222, "memory " + shown(p) + " is not 1-" + std::to_string(cap));
        return false;
    }
    return true;
}

// The answer when the supply gave none: -240 (what was not known) and SCPI's not-a-number.
void no_answer(Call& k, const std::string& what) {
    push_error(k.c, -240, what + " is not known: the supply does not answer");
    k.answer = no_value;
}

// A change the supply did not confirm: -240, naming it and why.
void not_confirmed(Call& k, const std::string& what) {
    const bool silent = k.inst.conditions().questionable & bit::no_answer;
    push_error(k.c, -240, what + (silent ? " not set: the supply does not answer" : " not confirmed by the supply"));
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
    std::string undone;
    if (k.inst.running() && k.inst.stop_program() != core::APPLIED)
        undone = "program stop";
    if (k.inst.set_level(1, 0) != core::APPLIED)
        undone += (undone.empty() ? "" : ", ") + std::string("voltage 0.0 V");
    if (k.inst.set_level(2, 1) != core::APPLIED)
        undone += (undone.empty() ? "" : ", ") + std::string("current 0.01 A");
    if (!undone.empty())
        not_confirmed(k, "*RST: " + undone);
}

// *CLS: the error queue and every event register cleared.
void cls(Call& k) {
    if (no_param(k)) {
        k.c.errors.clear();
        k.c.esr = 0;
        k.c.operation.event = k.c.questionable.event = 0;
    }
}

// *ESE/*SRE n (rounded, 0-255; the service request enable ignores bit 6, the summary it
// makes), and their queries.
void register_command(Call& k, int& reg, int ignored) {
    if (k.query) {
        if (no_param(k))
            k.answer = std::to_string(reg);
        return;
    }
    long n = 0;
    if (rounded_param(k, 255, n))
        reg = static_cast<int>(n) & ~ignored;
}
void ese(Call& k) { register_command(k, k.c.ese, 0); }
void sre(Call& k) { register_command(k, k.c.sre, 64); }

void esr(Call& k) {
    if (no_param(k)) {
        k.answer = std::to_string(k.c.esr);
        k.c.esr = 0;
    }
}

// The status byte: bit 2 the error queue holds an entry, bit 3 an enabled questionable
// event, bit 5 an enabled standard event, bit 7 an enabled operation event, bit 6 the
// summary of the bits enabled by *SRE.
int status_byte(const Client& c) {
    int b = (c.errors.empty() ? 0 : 4) | ((c.questionable.event & c.questionable.enable) ? 8 : 0) |
            ((c.esr & c.ese) ? 32 : 0) | ((c.operation.event & c.operation.enable) ? 128 : 0);
    if (b & c.sre)
        b |= 64;
    return b;
}
void stb(Call& k) {
    if (!no_param(k))
        return;
    k.inst.readings_wanted();
    observe(k.c, k.inst.conditions());
    k.answer = std::to_string(status_byte(k.c));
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
    if (!memory_param(k, 9, n))
        return;
    if ((save ? k.inst.save(static_cast<int>(n)) : k.inst.recall(static_cast<int>(n))) != core::APPLIED)
        not_confirmed(k, "memory " + std::to_string(n) + (save ? " store" : " recall"));
}
void sav(Call& k) { sav_rcl(k, true); }
void rcl(Call& k) { sav_rcl(k, false); }

// ---- Levels ----------------------------------------------------------------------------

// VOLTage / CURRent: a number with an optional unit, MINimum, MAXimum or DEFault; the query
// the set-point, or MIN/MAX/DEF.
void level(Call& k, int type) {
    const auto q = type == 1 ? value::VOLTS : value::AMPERES;
    const char* quantity = type == 1 ? "voltage" : "current";
    std::string typed;
    if (!at_most_one(k, typed))
        return;
    int vmax = 0, cmax = 0;
    const bool limits_known = k.inst.limits(vmax, cmax);
    const int max = type == 1 ? vmax : cmax;
    const int min = type == 1 ? 0 : 1;
    const std::string p = upper(typed);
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
            no_answer(k, std::string("the ") + quantity + " limit");   // the limits are not known
        else if (!typed.empty())
            push_error(k.c, -108, k.header + " takes MIN, MAX or DEF: " + shown(typed));
        else if (k.inst.set_point(1.0, v, i))
            k.answer = format(type == 1 ? "%.1f" : "%.2f", type == 1 ? v : i);
        else
            no_answer(k, std::string("the ") + quantity + " set-point");
        return;
    }
    if (typed.empty())
        return push_error(k.c, -109, k.header + " needs a value");
    if (!limits_known)   // no supply answered the probe: nothing is sent
        return push_error(k.c, -240, std::string(quantity) + " " + shown(typed) +
                                         " not sent: the supply's limits are not known (it does not answer)");
    if (code < 0) {
        value::Decimal d;
        value::Fault f = signed_number(typed, &q, d);
        if (f == value::TOO_LOW)
            return push_error(k.c, -222, std::string(quantity) + " " + shown(typed) + " is negative");
        if (f == value::OK)
            f = value::level(d, q, max, code);   // 0 V, also as -0
        if (f != value::OK)
            return push_error(k.c, f == value::MALFORMED ? -104 : f == value::BAD_SUFFIX ? -131 : -222,
                              value::why(f, shown(typed), q, max));
    }
    const core::Outcome o = k.inst.set_level(type, code);
    const std::string what = std::string(quantity) + " " + value::level_text(code, q);
    if (o == core::REFUSED)
        push_error(k.c, -222, what + " is beyond the supply's limits");
    else if (o == core::FAILED)
        not_confirmed(k, what);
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
    no_answer(k, "the reading");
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

// ---- Status ------------------------------------------------------------------------------

// An enable mask: SCPI's numeric data rounded, or its non-decimal forms (#H1F, #Q17, #B11),
// 0-65535; bit 15 is never used and ignored.
bool enable_param(Call& k, int& mask) {
    std::string p;
    if (!one_param(k, p))
        return false;
    if (p.size() > 2 && p[0] == '#') {
        const char base = static_cast<char>(std::toupper(static_cast<unsigned char>(p[1])));
        const int radix = base == 'H' ? 16 : base == 'Q' ? 8 : base == 'B' ? 2 : 0;
        long n = 0;
        bool ok = radix != 0 && p.size() <= 2 + 16;
        for (size_t i = 2; ok && i < p.size(); ++i) {
            const char ch = static_cast<char>(std::toupper(static_cast<unsigned char>(p[i])));
            const int digit = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : 99;
            ok = digit < radix;
            n = n * radix + digit;
        }
        if (!ok) {
            push_error(k.c, -104, k.header + " takes a number: " + shown(p));
            return false;
        }
        if (n > 65535) {
            push_error(k.c, -222, k.header + " " + shown(p) + " is not 0-65535");
            return false;
        }
        mask = static_cast<int>(n) & 0x7FFF;
        return true;
    }
    long n = 0;
    if (!rounded_param(k, 65535, n))
        return false;
    mask = static_cast<int>(n) & 0x7FFF;
    return true;
}

// STATus:OPERation / :QUEStionable: the event register (read and cleared), the condition,
// the enable mask.
void status_event(Call& k, Register Client::*reg) {
    if (!no_param(k))
        return;
    k.inst.readings_wanted();
    observe(k.c, k.inst.conditions());
    k.answer = std::to_string((k.c.*reg).event);
    (k.c.*reg).event = 0;
}
void status_condition(Call& k, Register Client::*reg) {
    if (!no_param(k))
        return;
    k.inst.readings_wanted();
    const Conditions now = k.inst.conditions();
    observe(k.c, now);
    k.answer = std::to_string(reg == &Client::operation ? now.operation : now.questionable);
}
void status_enable(Call& k, Register Client::*reg) {
    if (k.query) {
        if (no_param(k))
            k.answer = std::to_string((k.c.*reg).enable);
        return;
    }
    int mask = 0;
    if (enable_param(k, mask))
        (k.c.*reg).enable = mask;
}
void oper_event(Call& k) { status_event(k, &Client::operation); }
void oper_cond(Call& k) { status_condition(k, &Client::operation); }
void oper_enab(Call& k) { status_enable(k, &Client::operation); }
void ques_event(Call& k) { status_event(k, &Client::questionable); }
void ques_cond(Call& k) { status_condition(k, &Client::questionable); }
void ques_enab(Call& k) { status_enable(k, &Client::questionable); }

// STATus:PRESet: both enable masks cleared (the transition filters are SCPI's preset ones
// always: a rise latches, a fall does not). The events stay.
void stat_pres(Call& k) {
    if (no_param(k))
        k.c.operation.enable = k.c.questionable.enable = 0;
}

// ---- System ------------------------------------------------------------------------------

void syst_err(Call& k) {
    if (!no_param(k))
        return;
    Error e;
    if (!k.c.errors.empty()) {
        e = std::move(k.c.errors.front());
        k.c.errors.erase(k.c.errors.begin());
    }
    k.answer = error_answer(e);
}
void syst_err_all(Call& k) {
    if (!no_param(k))
        return;
    k.answer = k.c.errors.empty() ? error_answer(Error{}) : "";
    for (const auto& e : k.c.errors)
        k.answer += (k.answer.empty() ? "" : ",") + error_answer(e);
    k.c.errors.clear();
}
void syst_err_count(Call& k) {
    if (no_param(k))
        k.answer = std::to_string(k.c.errors.size());
}
void syst_vers(Call& k) {
    if (no_param(k))
        k.answer = "1999.0";
}
void syst_loc(Call& k) {
    if (no_param(k) && k.inst.local() != core::APPLIED)
        not_confirmed(k, "local control");
}
void syst_rem(Call& k) {
    if (no_param(k) && k.inst.remote() != core::APPLIED)
        not_confirmed(k, "remote control");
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
    {"STATus:OPERation[:EVENt]", true, oper_event},
    {"STATus:OPERation:CONDition", true, oper_cond},
    {"STATus:OPERation:ENABle", false, oper_enab},
    {"STATus:OPERation:ENABle", true, oper_enab},
    {"STATus:QUEStionable[:EVENt]", true, ques_event},
    {"STATus:QUEStionable:CONDition", true, ques_cond},
    {"STATus:QUEStionable:ENABle", false, ques_enab},
    {"STATus:QUEStionable:ENABle", true, ques_enab},
    {"STATus:PRESet", false, stat_pres},
    {"SYSTem:ERRor[:NEXT]", true, syst_err},
    {"SYSTem:ERRor:ALL", true, syst_err_all},
    {"SYSTem:ERRor:COUNt", true, syst_err_count},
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

// text cut at each sep outside a quoted string ("..." or '...', the quote doubled inside
// it); false when a string is not closed before the end.
bool split_outside_quotes(const std::string& text, char sep, std::vector<std::string>& pieces) {
    pieces.assign(1, "");
    char quote = 0;
    for (const char ch : text) {
        if (quote) {
            // A doubled quote leaves and enters the string again: it stays one string.
            if (ch == quote)
                quote = 0;
        } else if (ch == '"' || ch == '\'') {
            quote = ch;
        } else if (ch == sep) {
            pieces.emplace_back();
            continue;
        }
        pieces.back() += ch;
    }
    return quote == 0;
}

// A command taken apart: its row (null when none matches), whether it is a query, its
// parameters, and the path the next header of the line is looked up below.
struct Parsed {
    bool empty = false;       // nothing but blanks
    bool bad_header = false;  // an empty keyword ("VOLT::LEV")
    const Row* row = nullptr;
    bool query = false;
    std::string header;       // as typed, in capitals
    std::vector<std::string> params;
    std::string path;
};

// Compound messages as SCPI has them: a header is looked up below the previous header's
// path, a leading ':' starts again from the root, and a common command (*...) leaves the
// path as it is. A header not found below the path is looked up from the root, as
// instruments commonly do. The parameters are separated by commas outside strings.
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
    out.header = header.size() > 40 ? header.substr(0, 40) + "..." : header;
    if (space != std::string::npos) {
        split_outside_quotes(trim(cmd.substr(space)), ',', out.params);
        for (auto& p : out.params)
            p = trim(p);
    }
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
        push_error(c, -113, p.header);
        return;
    }
    path = p.path;
    if (!p.row) {
        push_error(c, -113, p.header);
        return;
    }
    Call k{c, inst, p.header, std::move(p.params), p.query, ""};
    p.row->handler(k);
    // A reading the command took may have changed a condition: latched before the next
    // command, so that a change and its return within one line are both seen.
    observe(c, inst.conditions());
    if (k.query && !k.answer.empty()) {
        if (answered)
            answer += ';';
        answer += k.answer;
        answered = true;
    }
}

// A text as an SCPI string: in quotes, a quote inside doubled.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text)
        out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return out + "\"";
}

} // namespace

const char* error_text(int code) {
    for (const auto& r : error_rows)
        if (r.code == code)
            return r.text;
    return "";
}

std::string error_answer(const Error& e) {
    std::string text = error_text(e.code);
    if (!e.detail.empty())
        text += ";" + e.detail;
    // SCPI's bound on the text.
    if (text.size() > 255)
        text.resize(255);
    return std::to_string(e.code) + "," + quoted(text);
}

void push_error(Client& c, int code, const std::string& detail) {
    // The event bit of its class: command, execution, device-dependent or query error.
    const int bits[] = {0, 32, 16, 8, 4};
    const int cls = -code / 100;
    if (cls >= 1 && cls <= 4)
        c.esr |= bits[cls];
    if (c.errors.size() >= max_errors) {
        c.errors.back() = Error{-350, ""};
        return;
    }
    c.errors.push_back(Error{code, detail});
}

void observe(Client& c, const Conditions& now) {
    if (!now.known)
        return;
    const auto latch = [](Register& r, int condition) {
        const int rose = condition & ~r.condition;
        r.event |= rose;
        r.latched |= rose;
        r.condition = condition;
    };
    latch(c.operation, now.operation);
    latch(c.questionable, now.questionable);
    c.looked = true;
}

Client for_supply(Client& here) {
    here.operation.latched = here.questionable.latched = 0;
    here.looked = false;
    return here;
}

void returned(Client& here, Client back) {
    for (Register Client::*r : {&Client::operation, &Client::questionable}) {
        // What rose on the loop meanwhile and the line did not latch itself (a line that read
        // and cleared an event must not get it twice).
        (back.*r).event |= (here.*r).latched & ~(back.*r).latched;
        if (!back.looked)
            (back.*r).condition = (here.*r).condition;
    }
    here = std::move(back);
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
        push_error(c, -223, "a line of more than " + std::to_string(max_line) + " bytes");
        return "";
    }
    for (size_t i = 0; i < line.size(); ++i)
        if (const unsigned char ch = static_cast<unsigned char>(line[i]); ch < 0x20 ? ch != '\t' : ch > 0x7E) {
            char what[64];
            std::snprintf(what, sizeof what, "byte 0x%02X at column %zu", ch, i + 1);
            push_error(c, -101, what);
            return "";
        }
    // Every line starts at the root; a command's header is read below the one before it.
    // A ';' inside a string belongs to it.
    std::vector<std::string> commands;
    const bool closed = split_outside_quotes(line, ';', commands);
    std::string path, answer;
    bool answered = false;
    for (size_t i = 0; i < commands.size(); ++i) {
        if (!closed && i + 1 == commands.size()) {
            push_error(c, -151, "a string not closed: " + shown(trim(commands[i])));
            break;
        }
        one(c, path, answer, answered, inst, commands[i]);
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

Conditions conditions_of(const frontend::Snapshot& s) {
    Conditions k;
    if (s.fresh && s.answers()) {
        k.operation |= s.constant_current ? bit::constant_current : bit::constant_voltage;
        if (s.program_running)
            k.operation |= bit::program_running;
    } else {
        k.questionable |= bit::voltage | bit::current | bit::power;
    }
    if (!s.answers())
        k.questionable |= bit::no_answer;
    k.known = s.have_reading || !s.answers();
    return k;
}

Conditions Live::conditions() {
    frontend::Snapshot s;
    c_.fill(s);
    return conditions_of(s);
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
