// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/COMPORT.h"

#include "platform/console.h"
#include "platform/runtime.h"
#include "serial/SERIAL.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// How long a line must stay quiet before the bytes of a failed or stale exchange count as
// gone, and the most time spent throwing them away, in ms.
constexpr unsigned QUIET_MS = 30;
constexpr unsigned DISCARD_LIMIT_MS = 200;

// The last exchange met nobody on the line (not one echo of its command came): the next
// command, but ENDS and STOP, first probes the supply as at start-up, and every exchange
// gives up at its first byte without an echo until the supply answers again.
bool absent = false;
bool first_lost_ends = false;   // give_up_at_first_lost_echo

// One command: its buffer, sent up to its first CR, and the drain it expects. take checks
// the reply lines (the echo not included) and stores them; false leaves every record as it
// was. nullptr: the command has no reply lines.
struct Command {
    const char* bytes;
    int size;
    unsigned wait_ms;
    int capacity;            // the reply-line buffer, CR included: a longer line is damaged
    int replies;             // reply lines after the echo
    bool (*take)(const std::vector<std::string>& lines);
    unsigned after_line_ms = 0;
    bool probes_first = true;   // a returning supply gets the probe before this command
    unsigned wait_s = 0;        // a wait in whole seconds in place of wait_ms (SRST)
};

std::chrono::milliseconds ms(unsigned n) { return std::chrono::milliseconds(n); }

unsigned left_ms(steady::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
    return left.count() > 0 ? static_cast<unsigned>(left.count()) : 0u;
}

// Throws away what the line holds and what keeps arriving until it has been quiet for
// QUIET_MS, at most DISCARD_LIMIT_MS: the rest of a late, doubled or garbled reply, so that
// it cannot stand in for the next command's reply.
void discard_arriving(bool wait_first) {
    if (!wait_first && !Ser_Com.wait_input(0))
        return;
    const auto deadline = steady::now() + ms(DISCARD_LIMIT_MS);
    char c;
    do {
        while (Ser_Com.wait_input(0))
            Ser_Com >> c;
    } while (left_ms(deadline) > 0 && Ser_Com.wait_input(QUIET_MS));
}

// What came back while a command was sent: whether any echo did, whether every byte's did,
// and the echo line to expect (the bytes whose echo came, as sent).
struct Sent {
    bool heard = false;
    bool every_echo = true;
    std::string echo;
};

// Sends cmd up to and including its first CR; bytes of 0 before it go out too. With give_up
// (nobody answered the last command) it ends at the first byte without an echo: each further
// byte would wait out its echo too. Else a lost echo (a noisy line) does not stop it.
Sent send_command(const char* cmd, int size, bool give_up) {
    Sent s;
    for (int i = 0; i < size; ++i) {
        const uint16_t before = endbuf.load();
        Ser_Com << cmd[i];
        const bool echoed = endbuf.load() != before;
        if (!echoed && (give_up || (first_lost_ends && i == 0)))
            return s;
        s.heard = s.heard || echoed;
        s.every_echo = s.every_echo && echoed;
        if (cmd[i] == '\r')
            break;
        if (echoed)
            s.echo.push_back(cmd[i]);
    }
    return s;
}

// The lines that have arrived, within the drain's bounds, each without its CR. complete is
// false when the last line's CR never came; too_long[k] when line k was longer than the
// buffer (and is cut), nul[k] when it held a NUL (no reply does; an echo of NULs sent may).
struct Drained {
    std::vector<std::string> lines;
    std::vector<bool> too_long, nul;
    bool complete = true;
};

Drained drain(int capacity, int lines, unsigned after_line_ms) {
    Drained d;
    const auto deadline = steady::now() + ms(DRAIN_LIMIT_MS);
    // wait_input(0): the ring holds a byte, counting every byte that has arrived by now. A
    // line the command still expects is waited for as the rest of a line is (a loaded
    // machine, a slow supply); a line beyond them is taken only when it is there.
    const auto more = [&](int number) {
        if (Ser_Com.wait_input(0))
            return true;
        const unsigned left = left_ms(deadline);
        return number < lines && left > 0 &&
               Ser_Com.wait_input(left < LINE_WAIT_MS ? left : LINE_WAIT_MS);
    };
    for (int number = 0; number < lines + EXTRA_LINES && more(number); ++number) {
        std::string line;
        bool complete = false;
        bool too_long = false, nul = false;
        for (;;) {
            // The rest of the line never came, or no time is left: the partial line is dropped.
            const unsigned left = left_ms(deadline);
            if (left == 0)
                break;
            if (startbuf.load() == endbuf.load() &&
                !Ser_Com.wait_input(left < LINE_WAIT_MS ? left : LINE_WAIT_MS))
                break;
            char c;
            Ser_Com >> c;
            if (c == '\r') {
                complete = true;
                break;
            }
            if (static_cast<int>(line.size()) >= capacity - 1)
                too_long = true;
            else
                line.push_back(c);
            nul = nul || c == 0;
        }
        if (!complete) {
            d.complete = false;
            return d;
        }
        d.lines.push_back(std::move(line));
        d.too_long.push_back(too_long);
        d.nul.push_back(nul);
        if (after_line_ms && left_ms(deadline) > 0)
            delay(after_line_ms);
        if (left_ms(deadline) == 0)
            break;
    }
    return d;
}

int16_t reprobe();

// The exchange: stale bytes thrown away, the probe first for a returning supply, the command
// sent, the fixed wait, the drain. Its lines are used only when they have the command's
// shape: line 0 the echo of the bytes sent (of a query: of those whose echo came, as a lost
// echo is no other byte heard, and the reply proves the rest), then exactly its reply lines,
// each taken by take. Anything else fails the exchange, changes no record, and what is
// still arriving is thrown away before the next command.
int16_t run(const Command& c) {
    discard_arriving(false);
    if (absent && c.probes_first && reprobe() != EXCHANGE_OK)
        return last_exchange = EXCHANGE_NO_ECHO;
    const Sent sent = send_command(c.bytes, c.size, absent);
    if (!sent.heard) {
        absent = true;
        return last_exchange = EXCHANGE_NO_ECHO;
    }
    // A command without reply lines is proven by its echo alone: every byte's must be back.
    if (c.replies == 0 && !sent.every_echo) {
        discard_arriving(true);
        return last_exchange = EXCHANGE_NO_ECHO;
    }
    const std::string& echo = sent.echo;
    if (c.wait_s)
        sleep_seconds(c.wait_s);
    else
        delay(c.wait_ms);
    const Drained d = drain(c.capacity, 1 + c.replies, c.after_line_ms);
    int16_t result = EXCHANGE_OK;
    if (d.lines.empty() || d.too_long[0] || d.lines[0] != echo) {
        result = EXCHANGE_BAD_ECHO;
    } else if (!d.complete || d.lines.size() != size_t(1 + c.replies)) {
        result = EXCHANGE_BAD_REPLY;
    } else {
        for (size_t k = 1; k < d.lines.size(); ++k)
            if (d.too_long[k] || d.nul[k])
                result = EXCHANGE_BAD_REPLY;
        if (result == EXCHANGE_OK && c.take &&
            !c.take(std::vector<std::string>(d.lines.begin() + 1, d.lines.end())))
            result = EXCHANGE_BAD_REPLY;
    }
    if (result != EXCHANGE_OK)
        discard_arriving(true);
    return last_exchange = result;
}

// Appends at most width characters of a record's code at cmd[at]; returns the next index.
int append(char* cmd, int at, const char* code, int width) {
    const size_t n = strnlen(code, width);
    std::memcpy(cmd + at, code, n);
    return at + static_cast<int>(n);
}

int16_t plain(const char* word, unsigned wait_ms, bool probes_first = true) {
    char cmd[5] = {};
    std::memcpy(cmd, word, 4);
    cmd[4] = '\r';
    return run({cmd, sizeof cmd, wait_ms, 6, 0, nullptr, 0, probes_first});
}

void copy_digits(char* slot, const char* from, int n) {
    for (int i = 0; i < n; ++i)
        slot[i] = from[i];
}

// Every field of a reply is a digit code: a line with anything else in a field was damaged
// on the way (noise, a line cut into another) and is not used.
bool digits(const char* text, int from, int n) {
    for (int i = from; i < from + n; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// A limit as a number; 0 when no limit is known (no probe has answered).
int limit_of(const char* code) {
    return std::strlen(code) == 3 && digits(code, 0, 3) ? std::atoi(code) : 0;
}

// A three-digit field no greater than percent % of the limit (any value while none is known).
bool within(const std::string& text, int from, const char* limit, int percent = 100) {
    const int top = limit_of(limit);
    return top == 0 || std::atoi(text.substr(from, 3).c_str()) * 100 <= top * percent;
}

// A reply line is used only when it has exactly its reply's length and form: a line one
// character short or long (a lost or a stray byte) would shift every field, and a cut line
// would pass a wrong value on as a good one.
bool shaped(const std::string& text, size_t length, int from) {
    return text.size() == length && digits(text.c_str(), from, int(length) - from);
}

// A meter may read a little over its supply's limits; more than this is noise.
constexpr int READING_PERCENT = 110;

bool take_getd(const std::vector<std::string>& l) {
    const std::string& t = l[0];
    if (!shaped(t, 7, 0) || t[6] > '3' || !within(t, 0, VOLTMAX, READING_PERCENT) ||
        !within(t, 3, CURRMAX, READING_PERCENT))
        return false;
    copy_digits(NormData.volt, t.c_str(), 3);
    copy_digits(NormData.curr, t.c_str() + 3, 3);
    NormData.mode = static_cast<int16_t>(t[6] - '0');
    ++readings_taken;
    return true;
}

// The probe's work strings.
char max_volt[8];
char max_curr[8];

// Limits must be two three-digit codes above all: a field such as "9e9" or "inf" would read
// as a number far beyond what a code can hold, and every range check would then pass.
bool take_gmax(const std::vector<std::string>& l) {
    if (!shaped(l[0], 6, 0))
        return false;
    std::snprintf(max_volt, sizeof max_volt, "%.3s", l[0].c_str());
    std::snprintf(max_curr, sizeof max_curr, "%.3s", l[0].c_str() + 3);
    return true;
}

bool take_geep(const std::vector<std::string>& l) {
    if (!shaped(l[0], 4, 1) || l[0][0] != 'V' || !shaped(l[1], 4, 1) || l[1][0] != 'C' ||
        !within(l[0], 1, VOLTMAX) || !within(l[1], 1, CURRMAX))
        return false;
    std::snprintf(SVOLT, sizeof SVOLT, "%.3s", l[0].c_str() + 1);
    std::snprintf(SCURR, sizeof SCURR, "%.3s", l[1].c_str() + 1);
    return true;
}

bool take_getm0(const std::vector<std::string>& l) {
    for (const auto& t : l)
        if (!shaped(t, 6, 0) || !within(t, 0, VOLTMAX) || !within(t, 3, CURRMAX))
            return false;
    for (int i = 0; i < 9; ++i) {
        copy_digits(PreSetData.volt[i], l[i].c_str(), 3);
        copy_digits(PreSetData.curr[i], l[i].c_str() + 3, 3);
        preset_known[i] = KNOWN_ALL_PRESET;
    }
    return true;
}

// Line k is step k, led by its digit.
bool take_getp(const std::vector<std::string>& l) {
    for (int s = 0; s < 10; ++s) {
        const std::string& t = l[s];
        if (!shaped(t, 11, 1) || t[0] != '0' + s || !within(t, 1, VOLTMAX) ||
            !within(t, 4, CURRMAX) || std::atoi(t.substr(9, 2).c_str()) > 59)
            return false;
    }
    for (int s = 0; s < 10; ++s) {
        const char* t = l[s].c_str();
        copy_digits(ProgData.volt[s], t + 1, 3);
        copy_digits(ProgData.curr[s], t + 4, 3);
        copy_digits(ProgData.min[s], t + 7, 2);
        copy_digits(ProgData.sec[s], t + 9, 2);
        step_known[s] = KNOWN_ALL_STEP;
    }
    return true;
}

// One GMAX exchange into the work strings; 0 with usable limits in them.
int16_t probe_once() {
    std::strcpy(max_volt, "000");
    std::strcpy(max_curr, "000");
    char cmd[5] = {'G', 'M', 'A', 'X', '\r'};
    const int16_t r = run({cmd, sizeof cmd, 20, 8, 1, &take_gmax, 0, false});
    if (r != EXCHANGE_OK)
        return r;
    return std::atof(max_volt) / 10.0 >= 0.1 && std::atof(max_curr) / 100.0 >= 0.01
               ? EXCHANGE_OK
               : EXCHANGE_BAD_REPLY;
}

void take_limits() {
    std::strcpy(VOLTMAX, max_volt);
    std::strcpy(CURRMAX, max_curr);
    VMAX = static_cast<float>(std::atof(max_volt) / 10.0);
    CMAX = static_cast<float>(std::atof(max_curr) / 100.0);
}

// A supply back after a loss is probed as at start-up (up to three GMAX, but no more once
// one finds nobody), its limits replace the old ones, and it is taken under remote control.
int16_t reprobe() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int16_t r = probe_once();
        if (r == EXCHANGE_OK) {
            take_limits();
            absent = false;
            ++supply_returns;
            plain("SESS", 8);
            return EXCHANGE_OK;
        }
        if (r == EXCHANGE_NO_ECHO)
            break;
    }
    return EXCHANGE_NO_ECHO;
}

} // namespace

int16_t last_exchange = EXCHANGE_OK;
uint32_t supply_returns = 0;

bool supply_absent() { return absent; }

void give_up_at_first_lost_echo(bool on) { first_lost_ends = on; }

const char* exchange_failure(int16_t result) {
    switch (result) {
    case EXCHANGE_OK: return "done";
    case EXCHANGE_NO_ECHO: return "no echo came back";
    case EXCHANGE_BAD_ECHO: return "the echo differed from the bytes sent";
    case EXCHANGE_BAD_REPLY: return "the reply was not of the expected form";
    case EXCHANGE_NOT_SENT: return "not sent: no value within the supply's limits";
    default: return "failed";
    }
}

namespace {
// A returning supply is probed before a value is checked against its limits, so that the
// check is made against the limits it has now. false when it is still absent.
bool ready() { return !absent || reprobe() == EXCHANGE_OK; }
} // namespace

void end_cut_command() {
    if (!Ser_Com.mid_command())
        return;
    Ser_Com << '\r';
    discard_arriving(true);
}

int16_t SESS() { return plain("SESS", 8); }
int16_t ENDS() { return plain("ENDS", 8, false); }
int16_t STOP() { return plain("STOP", 8, false); }

int16_t SRST() {
    char cmd[5] = {'S', 'R', 'S', 'T', '\r'};
    Command c{cmd, sizeof cmd, 0, 6, 0, nullptr};
    c.wait_s = 13;   // the supply's reset time
    return run(c);
}

namespace {
int16_t set_point(const char* word, const char* code, const char* limit, unsigned wait_ms) {
    if (!ready())
        return last_exchange = EXCHANGE_NO_ECHO;
    if (std::strlen(code) == 3 && digits(code, 0, 3) && !within(code, 0, limit))
        return last_exchange = EXCHANGE_NOT_SENT;
    char cmd[8] = {};
    std::memcpy(cmd, word, 4);
    append(cmd, 4, code, 3);
    cmd[7] = '\r';
    return run({cmd, sizeof cmd, wait_ms, 8, 0, nullptr});
}
} // namespace

int16_t VOLT() { return set_point("VOLT", NormData.volt, VOLTMAX, 10); }
int16_t CURR() { return set_point("CURR", NormData.curr, CURRMAX, 15); }

int16_t GETD() {
    char cmd[5] = {'G', 'E', 'T', 'D', '\r'};
    return run({cmd, sizeof cmd, 20, 8, 1, &take_getd});
}

int16_t GMAX() {
    console::print("/\r");
    const int16_t r = probe_once();
    CMAX = 0;
    VMAX = 0;
    take_limits();
    if (r == EXCHANGE_OK)
        absent = false;
    return r == EXCHANGE_OK ? 0 : 1;
}

int16_t GEEP() {
    char cmd[5] = {'G', 'E', 'E', 'P', '\r'};
    return run({cmd, sizeof cmd, 50, 1024, 2, &take_geep, 20});
}

int16_t GETM0() {
    char cmd[6] = {'G', 'E', 'T', 'M', '0', '\r'};
    const int16_t r = run({cmd, sizeof cmd, 100, 8, 9, &take_getm0});
    if (r != EXCHANGE_OK)
        for (auto& k : preset_known)
            k = 0;
    return r;
}

namespace {
// A preset goes to the supply only as two codes of three digits within its limits.
bool preset_sendable(int i) {
    const auto code = [](const char* c) { return std::strlen(c) == 3 && digits(c, 0, 3); };
    return code(PreSetData.volt[i]) && code(PreSetData.curr[i]) &&
           within(PreSetData.volt[i], 0, VOLTMAX) && within(PreSetData.curr[i], 0, CURRMAX);
}
} // namespace

int16_t PROM(int i) {
    if (i < 0 || i > 8)
        return last_exchange = EXCHANGE_NOT_SENT;
    if (!ready())
        return last_exchange = EXCHANGE_NO_ECHO;
    if (!preset_sendable(i))
        return last_exchange = EXCHANGE_NOT_SENT;
    char cmd[12] = {'P', 'R', 'O', 'M'};
    cmd[4] = PreSetData.loc[i];
    cmd[5] = 0;
    int at = append(cmd, 5, PreSetData.volt[i], 3);
    append(cmd, at, PreSetData.curr[i], 3);
    cmd[11] = '\r';
    return run({cmd, sizeof cmd, 50, 20, 0, nullptr});
}

int16_t RUNM(int i) {
    if (i < 0 || i > 8)
        return last_exchange = EXCHANGE_NOT_SENT;
    char cmd[6] = {'R', 'U', 'N', 'M'};
    cmd[4] = PreSetData.loc[i];
    cmd[5] = '\r';
    return run({cmd, sizeof cmd, 50, 6, 0, nullptr});
}

int16_t GETP() {
    char cmd[5] = {'G', 'E', 'T', 'P', '\r'};
    const int16_t r = run({cmd, sizeof cmd, 200, 12, 10, &take_getp});
    if (r != EXCHANGE_OK)
        for (auto& k : step_known)
            k = 0;
    return r;
}

namespace {
// A step goes to the supply only as ten digits within its limits: a voltage and a current
// code no greater than VOLTMAX and CURRMAX, minutes 00-99, seconds 00-59.
bool step_sendable(int i) {
    const auto code = [](const char* c, int n) { return std::strlen(c) == size_t(n) && digits(c, 0, n); };
    return code(ProgData.volt[i], 3) && code(ProgData.curr[i], 3) && code(ProgData.min[i], 2) &&
           code(ProgData.sec[i], 2) && std::atoi(ProgData.volt[i]) <= std::atoi(VOLTMAX) &&
           std::atoi(ProgData.curr[i]) <= std::atoi(CURRMAX) && std::atoi(ProgData.sec[i]) <= 59;
}
} // namespace

int16_t PROP(int i) {
    if (i < 0 || i > 9)
        return last_exchange = EXCHANGE_NOT_SENT;
    if (!ready())
        return last_exchange = EXCHANGE_NO_ECHO;
    if (!step_sendable(i))
        return last_exchange = EXCHANGE_NOT_SENT;
    char cmd[16] = {'P', 'R', 'O', 'P'};
    cmd[4] = "0123456789"[i];
    cmd[5] = 0;
    int at = append(cmd, 5, ProgData.volt[i], 3);
    at = append(cmd, at, ProgData.curr[i], 3);
    at = append(cmd, at, ProgData.min[i], 2);
    append(cmd, at, ProgData.sec[i], 2);
    cmd[15] = '\r';
    return run({cmd, sizeof cmd, 50, 20, 0, nullptr});
}

int16_t RUNP(char c) {
    char cmd[6] = {'R', 'U', 'N', 'P', '0', '\r'};
    cmd[4] = c;
    return run({cmd, sizeof cmd, 13, 6, 0, nullptr});
}
