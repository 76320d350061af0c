/*
 * Turns one line of SCPI text into calls on the supply and the text of the answer. The server
 * hands received bytes to take_bytes, which cuts them into lines, and passes each line to execute,
 * which splits it at semicolons and lets one() match every command against keyword patterns.
 * Errors are not answered directly: they wait in the client's queue until SYST:ERR? takes them
 * out. Queue and unfinished input belong to one client, but the supply's data (NormData, SVOLT,
 * SCURR) and the two time stamps are shared by all clients, so a change by one makes the next
 * question of another read the supply again.
 */
#include "ctl/scpi.h"

#include "ctl/link.h"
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
// Every code queued here needs a row: for a code without one error_text gives "", and SYST:ERR?
// would answer the number with an empty text.
const ErrorRow error_rows[] = {
    {0, "No error"},
    {-101, "Invalid character"},
    {-104, "Data type error"},
    {-108, "Parameter not allowed"},
    {-109, "Missing parameter"},
    {-113, "Undefined header"},
    {-222, "Data out of range"},
    {-223, "Too much data"},
    {-240, "Hardware error"},
    {-350, "Queue overflow"},
};

void push_error(Client& c, int code) {
    // With ten errors queued an eleventh is not added but overwrites the tenth, so the nine oldest
    // stay readable and the queue cannot grow, however many bad commands arrive.
    if (c.errors.size() >= max_errors) {
        c.errors.back() = -350;
        return;
    }
    c.errors.push_back(code);
}

// Reading and set-point, kept fresh: a reading is taken again when it is 150 ms old, so it
// is never older than 200 ms when answered; the set-point after a second, or when a
// command changed it.
double reading_at = -1;
// -1 in either stamp means not known and forces an exchange at the next question. Whoever changes
// the setting or the output must reset the stamps, or a cached value from before the change is
// answered.
double set_point_at = -1;

bool fresh_reading() {
    if (reading_at >= 0 && steady_now() - reading_at < 0.15)
        return true;
    // After a failure the old stamp stays; it has already run out, so the next question tries the
    // supply again.
    if (!take_reading(2))
        return false;
    reading_at = steady_now();
    return true;
}

bool fresh_set_point() {
    if (set_point_at >= 0 && steady_now() - set_point_at < 1.0)
        return true;
    if (!take_set_point())
        return false;
    set_point_at = steady_now();
    return true;
}

// "VOLTage" matches VOLT and VOLTAGE, in any case.
bool keyword_is(const std::string& word, const char* pattern) {
    // Builds both accepted spellings from one pattern: capitals, digits and '*' form the short
    // one, all characters the long one. VOLTA fits neither and is refused. The word must already
    // be in capitals.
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

// Splits a pattern into its keywords. Each is stored with the bracket state in force when it ends,
// so flush has to run before opt changes: in "VOLTage[:LEVel]" the '[' stores VOLTage as required,
// and the ']' stores LEVel as optional.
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

// Matches words from w on against parts from p on, trying first to leave an optional part out and
// then to use it. For VOLT against "[SOURce:]VOLTage[:LEVel]" SOURce is skipped, VOLT is used,
// LEVel is skipped, and both lists end together. A word left over makes the match fail.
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

// <NRf> with an optional unit suffix (V for voltages, A for currents); MIN and MAX too.
// 0 a number in value; -104 no number; -222 MIN/MAX are handled by the caller.
int number(const std::string& text, char unit, double& value) {
    std::string t = upper(text);
    // The unit may follow a space: "5 V" becomes "5". A lone "V" becomes empty and is refused
    // below. A wrong unit, as in "5A" for a voltage, stays in the text and fails the scan.
    if (!t.empty() && t.back() == unit)
        t = trim(t.substr(0, t.size() - 1));
    if (t.empty() || t.size() > 20)
        return -104;
    size_t i = 0;
    if (t[i] == '+' || t[i] == '-')
        ++i;
    size_t digits = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])))
        ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])))
            ++i, ++digits;
    }
    // "5.", ".5" and "5" all pass; a lone sign or point has no digit and does not.
    if (!digits)
        return -104;
    if (i < t.size() && t[i] == 'E') {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        size_t e = 0;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])))
            ++i, ++e;
        if (!e)
            return -104;
    }
    // The scan must reach the end before strtod runs, because strtod alone would also take "INF",
    // "NAN" and hexadecimal, and would ignore trailing text.
    if (i != t.size())
        return -104;
    value = std::strtod(t.c_str(), nullptr);
    // The form alone does not bound the exponent: "1E999" passes the scan but becomes infinite.
    return std::isfinite(value) ? 0 : -104;
}

// VOLTage <V> / CURRent <A>: checked with the Setting dialog's check, then sent.
void set_level(Client& c, int type, const std::string& param) {
    if (param.empty())
        return push_error(c, -109);
    const std::string p = upper(param);
    double v = 0;
    // MIN is 0 for a voltage but 0.01 for a current, the same values that VOLT? MIN and CURR? MIN
    // answer.
    if (keyword_is(p, "MINimum"))
        v = type == 1 ? 0 : 0.01;
    else if (keyword_is(p, "MAXimum"))
        v = type == 1 ? VMAX : CMAX;
    else if (const int e = number(param, type == 1 ? 'V' : 'A', v))
        return push_error(c, e);
    // A coarse bound that keeps the formatted text short; the supply's real limits are applied by
    // check_value.
    if (v < 0 || v > 1000)
        return push_error(c, -222);
    char text[32], code[4];
    // One decimal more than the answers print, so 12.34 V reaches check_value as "12.34" and not
    // already rounded to "12.3".
    std::snprintf(text, sizeof text, type == 1 ? "%.2f" : "%.3f", v);
    std::string why;
    if (!check_value(text, type, code, why))
        return push_error(c, -222);
    // The codes are stored before the exchange, over the last reading and the known set-point.
    // That is why the reading's stamp is dropped whatever the result, and the set-point's whenever
    // the exchange fails: otherwise a setting that was not taken would be answered as if it were.
    std::memcpy(type == 1 ? NormData.volt : NormData.curr, code, 4);
    std::memcpy(type == 1 ? SVOLT : SCURR, code, 4);
    const int16_t e = type == 1 ? VOLT() : CURR();
    reading_at = -1;   // the output follows the new setting
    if (e != EXCHANGE_OK)
        set_point_at = -1;   // what the supply holds is read again when asked
    // Beyond the limits of a supply that came back with others: refused, never sent.
    if (e == EXCHANGE_NOT_SENT)
        return push_error(c, -222);
    if (e != EXCHANGE_OK)
        return push_error(c, -240);
}

std::string format(const char* fmt, double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

const char* const no_value = "9.91E+37";   // SCPI's not-a-number

// One command; "" when it answers nothing. Sets *answered when it is a query.
std::string one(Client& c, const std::string& command, bool& answered) {
    answered = false;
    std::string cmd = trim(command);
    if (cmd.empty())
        return "";
    const size_t space = cmd.find_first_of(" \t");
    std::string header = upper(space == std::string::npos ? cmd : cmd.substr(0, space));
    const std::string param = space == std::string::npos ? "" : trim(cmd.substr(space));
    // The '?' counts only at the end of the header, before any parameter: "VOLT? MAX" is a query,
    // "VOLT MAX?" is not.
    const bool query = !header.empty() && header.back() == '?';
    if (query)
        header.pop_back();
    if (!header.empty() && header[0] == ':')
        header.erase(0, 1);
    std::vector<std::string> words;
    size_t from = 0;
    for (;;) {
        const size_t colon = header.find(':', from);
        words.push_back(header.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    // An empty keyword comes from a doubled or trailing colon, as in "VOLT::LEV", or from a lone
    // "?".
    for (const auto& w : words)
        if (w.empty()) {
            push_error(c, -113);
            return "";
        }
    // From here on a query counts as answered even when its text is empty; paths that refuse it
    // must set answered back to false.
    answered = query;
    auto no_param = [&]() {
        if (param.empty())
            return true;
        push_error(c, -108);
        answered = false;
        return false;
    };

    if (header_is(words, "*IDN") && query) {
        if (!no_param())
            return "";
        return "ZUL,PSU " + format("%.1fV", volts(VOLTMAX)) + " " + format("%.2fA", amperes(CURRMAX)) +
               ",0,zulctl " + ZULAN_VERSION;
    }
    if (header_is(words, "*CLS") && !query) {
        if (no_param())
            c.errors.clear();
        return "";
    }
    if (header_is(words, "*OPC")) {
        if (!no_param())
            return "";
        return query ? "1" : "";
    }
    if ((header_is(words, "*SAV") || header_is(words, "*RCL")) && !query) {
        if (param.empty()) {
            push_error(c, -109);
            return "";
        }
        if (param.size() != 1 || param[0] < '1' || param[0] > '9') {
            // A number outside 1-9, such as 0 or 12, is out of range; anything with other
            // characters, such as "x" or "1.5", is a type error.
            push_error(c, param.find_first_not_of("0123456789+") == std::string::npos ? -222 : -104);
            return "";
        }
        const int m = param[0] - '1';
        std::strcpy(PreSetData.loc, "123456789");
        if (header_is(words, "*SAV")) {
            // What is stored is the set-point the supply holds, not the measured output, so it
            // must be known first.
            if (!fresh_set_point()) {
                push_error(c, -240);
                return "";
            }
            std::memcpy(PreSetData.volt[m], SVOLT, 4);
            std::memcpy(PreSetData.curr[m], SCURR, 4);
            PROM(m);
        } else {
            RUNM(m);
            // The memory replaces the setting, and the output follows it: both are read again when
            // next asked.
            set_point_at = reading_at = -1;
        }
        return "";
    }
    const bool volt = header_is(words, "[SOURce:]VOLTage[:LEVel][:IMMediate][:AMPLitude]");
    const bool curr = !volt && header_is(words, "[SOURce:]CURRent[:LEVel][:IMMediate][:AMPLitude]");
    if (volt || curr) {
        const int type = volt ? 1 : 2;
        if (!query) {
            set_level(c, type, param);
            return "";
        }
        const std::string p = upper(param);
        if (keyword_is(p, "MAXimum"))
            return format(volt ? "%.1f" : "%.2f", volt ? volts(VOLTMAX) : amperes(CURRMAX));
        if (keyword_is(p, "MINimum"))
            return volt ? "0.0" : "0.01";
        if (!param.empty()) {
            push_error(c, -104);
            answered = false;
            return "";
        }
        if (!fresh_set_point()) {
            push_error(c, -240);
            // A failed read still gives an answer besides the queued error, so a client that waits
            // for one value per query does not hang or fall out of step.
            return no_value;
        }
        return format(volt ? "%.1f" : "%.2f", volt ? volts(SVOLT) : amperes(SCURR));
    }
    const bool mv = header_is(words, "MEASure[:SCALar]:VOLTage[:DC]");
    const bool mc = header_is(words, "MEASure[:SCALar]:CURRent[:DC]");
    const bool mp = header_is(words, "MEASure[:SCALar]:POWer[:DC]");
    const bool mode = header_is(words, "OUTPut:MODE");
    if ((mv || mc || mp || mode) && query) {
        if (!no_param())
            return "";
        if (!fresh_reading()) {
            push_error(c, -240);
            return mode ? "" : no_value;
        }
        // Voltage and current come from the same reading, so the power is their product at one
        // moment: 12.3 V and 1.50 A give 18.450.
        const double v = volts(NormData.volt), i = amperes(NormData.curr);
        if (mode)
            return mode_name(NormData.mode);
        return mv ? format("%.1f", v) : mc ? format("%.2f", i) : format("%.3f", v * i);
    }
    if (header_is(words, "SYSTem:ERRor[:NEXT]") && query) {
        if (!no_param())
            return "";
        // An empty queue answers 0,"No error"; otherwise the oldest error is answered and removed,
        // so a client asks until it gets 0.
        int code = 0;
        if (!c.errors.empty()) {
            code = c.errors.front();
            c.errors.pop_front();
        }
        return std::to_string(code) + ",\"" + error_text(code) + "\"";
    }
    if (header_is(words, "SYSTem:LOCal") && !query) {
        if (no_param())
            ENDS();
        return "";
    }
    if (header_is(words, "SYSTem:REMote") && !query) {
        if (no_param())
            SESS();
        return "";
    }
    // An unknown query gets no answer line, only the queued error.
    answered = false;
    push_error(c, -113);
    return "";
}

} // namespace

const char* error_text(int code) {
    for (const auto& r : error_rows)
        if (r.code == code)
            return r.text;
    return "";
}

void take_bytes(Client& c, const char* data, size_t n, std::deque<std::string>& lines) {
    for (size_t i = 0; i < n; ++i) {
        const char ch = data[i];
        // A newline ends a normal line and also the dropping of an overlong one, which adds
        // nothing to lines. The state lives in the client, so a line may arrive over several
        // calls.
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
        // The CR counts as well: 256 characters followed by CR LF are already too long. The error
        // is queued once, at the first byte beyond the limit.
        if (c.pending.size() >= max_line) {
            c.pending.clear();
            c.overlong = true;
            push_error(c, -223);
            continue;
        }
        c.pending += ch;
    }
}

std::string execute(Client& c, const std::string& line) {
    // The whole line is looked at before anything runs, so one bad byte keeps all its commands
    // from the supply. Unsigned char makes bytes above 0x7F fail the upper bound instead of
    // turning negative.
    for (unsigned char ch : line)
        if (ch < 0x20 ? ch != '\t' : ch > 0x7E) {
            push_error(c, -101);
            return "";
        }
    std::string answer;
    size_t from = 0;
    bool any = false;
    for (;;) {
        const size_t semi = line.find(';', from);
        bool answered = false;
        // An error in one command does not stop those after it. Each is matched from the root: the
        // keywords of the command before are not carried over the semicolon.
        const std::string r = one(c, line.substr(from, semi == std::string::npos ? std::string::npos : semi - from), answered);
        if (answered) {
            if (any)
                answer += ';';
            answer += r;
            any = true;
        }
        if (semi == std::string::npos)
            break;
        from = semi + 1;
    }
    // any, not the text, decides whether a line goes out: "VOLT?;CURR?" gives "12.0;1.50" and a
    // newline, and a single empty answer still gives its newline.
    return any ? answer + "\n" : "";
}

} // namespace scpi
