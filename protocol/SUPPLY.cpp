// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/SUPPLY.h"

#include "platform/console.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using steady = std::chrono::steady_clock;

// How long a line must stay quiet before the bytes of a failed or stale exchange count as
// gone, and the most time spent throwing them away, in ms.
constexpr unsigned QUIET_MS = 30;
constexpr unsigned DISCARD_LIMIT_MS = 200;
// A complete reply with lines beyond its echo is the whole one once nothing more came for
// this long: the supply sends its lines back to back, one byte every 1.04 ms.
constexpr unsigned REPLY_QUIET_MS = 3;

std::chrono::milliseconds ms(unsigned n) { return std::chrono::milliseconds(n); }

double now_s() { return std::chrono::duration<double>(steady::now().time_since_epoch()).count(); }

unsigned left_ms(steady::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
    return left.count() > 0 ? static_cast<unsigned>(left.count()) : 0u;
}

// Appends at most width characters of a record's code at cmd[at]; returns the next index.
int append(char* cmd, int at, const char* code, int width) {
    const size_t n = strnlen(code, width);
    std::memcpy(cmd + at, code, n);
    return at + static_cast<int>(n);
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

bool is_code(const char* c, int n) { return strnlen(c, n + 1) == size_t(n) && digits(c, 0, n); }

} // namespace

const char* exchange_failure(int16_t result) {
    switch (result) {
    case EXCHANGE_OK: return "done";
    case EXCHANGE_NO_ECHO: return "no echo came back";
    case EXCHANGE_BAD_ECHO: return "the echo differed from the bytes sent";
    case EXCHANGE_BAD_REPLY: return "the reply was not of the expected form";
    case EXCHANGE_NOT_SENT: return "not sent: no value within the supply's limits";
    case EXCHANGE_RETURNED: return "not sent: the supply came back and may be another one";
    default: return "failed";
    }
}

// Throws away what the line holds and what keeps arriving until it has been quiet for
// QUIET_MS, at most DISCARD_LIMIT_MS: the rest of a late, doubled or garbled reply, so that
// it cannot stand in for the next command's reply. Its complete lines pay what is owed.
void Supply::discard_arriving(bool wait_first) {
    discarded_ = 0;
    if (!wait_first && !port.wait_input(0))
        return;
    const auto deadline = steady::now() + ms(DISCARD_LIMIT_MS);
    int lines = 0;
    char c;
    do {
        while (port.wait_input(0)) {
            port >> c;
            lines += c == '\r';
            ++discarded_;
        }
    } while (left_ms(deadline) > 0 && port.wait_input(QUIET_MS));
    pay(lines);
}

int Supply::pay(int lines) {
    const int paid = std::min(lines, owed_lines_);
    owed_lines_ -= paid;
    return paid;
}

void Supply::expire_owed() {
    if (owed_lines_ > 0 && steady::now() >= owed_until_)
        owed_lines_ = 0;
}

// The line stays quiet after a reply: nothing else is on its way that could be the reply.
bool Supply::quiet_after() {
    const uint16_t seen = port.endbuf.load();
    port.line.wait_received([this, seen] { return port.endbuf.load() != seen; }, QUIET_AFTER_MS);
    return port.endbuf.load() == seen;
}

// Sends the command up to and including its first CR; bytes of 0 before it go out too. An
// exchange that may give up (nobody answered the last command, or the first byte of one for
// a program that gives up at once) ends at the first byte without an echo, with a CR after
// it: each further byte would wait out its echo too, and a supply that hears but does not
// answer must not gather the pieces of several commands into one. ENDS and STOP go out
// whole: a lost echo makes the supply absent and each later echo is waited for briefly.
Supply::Sent Supply::send_command(const Command& c) {
    Sent s;
    s.mark = port.endbuf.load();
    const bool give_up = absent_ && !c.way_out;
    cut_size_ = 0;
    for (int i = 0; i < c.size && i < int(sizeof cut_); ++i) {
        cut_[i] = c.bytes[i];
        cut_size_ = i + 1;
        if (c.bytes[i] == '\r')
            break;
    }
    cut_sent_ = 0;
    for (int i = 0; i < c.size; ++i) {
        port.set_echo_wait(c.way_out && (absent_ || hurry_) ? WAY_OUT_ECHO_MS : ECHO_WAIT_MS);
        const uint16_t before = port.endbuf.load();
        cut_sent_ = i + 1;   // the byte is on the line before its echo wait
        port << c.bytes[i];
        const bool echoed = port.endbuf.load() != before;
        if (!echoed) {
            if (c.way_out) {
                absent_ = true;
            } else if (give_up || (first_lost_ends_ && i == 0)) {
                if (c.bytes[i] != '\r')
                    port.send_only('\r');
                cut_size_ = 0;
                port.set_echo_wait(ECHO_WAIT_MS);
                return s;
            }
        }
        s.heard = s.heard || echoed;
        s.every_echo = s.every_echo && echoed;
        if (c.bytes[i] == '\r') {
            s.length = i + 1;
            break;
        }
        if (echoed)
            s.echo.push_back(c.bytes[i]);
    }
    cut_size_ = 0;
    port.set_echo_wait(ECHO_WAIT_MS);
    return s;
}

// The command's fixed wait. Ended early (end_waits_at_reply) once the bytes since the
// command's first are its echo (a first line of exactly its length) and then the rest of its
// lines, and the line has then been quiet; anything else before the echo (late bytes of an
// earlier reply) leaves the whole wait to the drain. An echo alone is taken at once: nothing
// of it is used, and what follows it is thrown away before the next command.
void Supply::fixed_wait(const Command& c, const Sent& s) {
    const unsigned wait = c.wait_s ? c.wait_s * 1000u : c.wait_ms;
    settled_ = false;
    if (!early_end_) {
        port.line.waiter().delay(wait);
        return;
    }
    const int expected = 1 + c.replies;
    const int echo_length = s.length;
    const uint16_t mark = s.mark;
    const auto complete = [this, expected, echo_length, mark] {
        int lines = 0, at = 0;
        const uint16_t end = port.endbuf.load();
        for (uint16_t i = mark; i != end; i = static_cast<uint16_t>((i + 1) % RING_SIZE), ++at) {
            if (port.inbuf[i] != '\r')
                continue;
            if (lines == 0 && at != echo_length - 1)
                return false;
            ++lines;
        }
        return lines >= expected;
    };
    const auto end = steady::now() + ms(wait);
    for (unsigned left; (left = left_ms(end)) > 0;) {
        port.line.wait_received(complete, left);
        if (!complete())
            break;
        if (expected == 1)
            return;
        const uint16_t seen = port.endbuf.load();
        const unsigned quiet = std::min(REPLY_QUIET_MS, left_ms(end));
        port.line.wait_received([this, seen] { return port.endbuf.load() != seen; }, quiet);
        if (port.endbuf.load() == seen) {
            settled_ = quiet == REPLY_QUIET_MS;
            settled_at_ = seen;
            return;
        }
    }
    // The line was lost meanwhile, or the wait ended early: the rest of the time.
    if (const unsigned rest = left_ms(end); rest > 0)
        port.line.waiter().delay(rest);
}

// The drain's pause after each line of a reply (GEEP): nothing is left to wait for once the
// reply was complete and quiet, unless more bytes came meanwhile.
void Supply::after_line_wait(unsigned wait) {
    if (!early_end_) {
        port.line.waiter().delay(wait);
        return;
    }
    if (settled_ && port.endbuf.load() == settled_at_)
        return;
    const uint16_t seen = port.endbuf.load();
    port.line.wait_received([this, seen] { return port.endbuf.load() != seen; }, std::min(REPLY_QUIET_MS, wait));
}

// The lines that have arrived, within the drain's bounds, each without its CR. complete is
// false when the last line's CR never came; too_long[k] when line k was longer than the
// buffer (and is cut), nul[k] when it held a NUL (no reply does; an echo of NULs sent may).
Supply::Drained Supply::drain(int capacity, int lines, unsigned after_line_ms) {
    Drained d;
    const auto deadline = steady::now() + ms(DRAIN_LIMIT_MS);
    // A look takes all that has arrived during the fixed wait: a reply complete in it came
    // in its time.
    port.line.receive();
    {
        int crs = 0;
        for (uint16_t i = port.startbuf.load(); i != port.endbuf.load(); i = static_cast<uint16_t>((i + 1) % RING_SIZE))
            crs += port.inbuf[i] == '\r';
        d.in_time = crs >= lines;
    }
    // wait_input(0): the ring holds a byte, counting every byte that has arrived by now. A
    // line the command still expects is waited for as the rest of a line is (a loaded
    // machine, a slow supply); a line beyond them is taken only when it is there.
    const auto more = [&](int number) {
        if (port.wait_input(0))
            return true;
        const unsigned left = left_ms(deadline);
        return number < lines && left > 0 && port.wait_input(left < LINE_WAIT_MS ? left : LINE_WAIT_MS);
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
            if (port.startbuf.load() == port.endbuf.load() &&
                !port.wait_input(left < LINE_WAIT_MS ? left : LINE_WAIT_MS))
                break;
            char c;
            port >> c;
            if (number > 0)
                d.bytes_after_echo = true;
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
            after_line_wait(after_line_ms);
        if (left_ms(deadline) == 0)
            break;
    }
    return d;
}

void Supply::note_losses() {
    if (port.line.losses() != seen_losses_) {
        // The line went away since the last command: whatever answers now may be another
        // supply, however quickly it came back.
        seen_losses_ = port.line.losses();
        absent_ = true;
    }
}

// The exchange: stale bytes thrown away, the probe first for a returning supply, the command
// sent, the fixed wait, the drain. Its lines are used only when they have the command's
// shape: line 0 the echo of the bytes sent (of a query: of those whose echo came, as a lost
// echo is no other byte heard, and the reply proves the rest), then exactly its reply lines,
// each taken by take. Anything else fails the exchange, changes no record, and what is
// still arriving is thrown away before the next command. Lines that come while a reply is
// owed are that reply's.
int16_t Supply::run(const Command& c) {
    note_losses();
    expire_owed();
    discard_arriving(false);
    // A command cut short by a lost line is ended with a CR once the line is back: the
    // supply (or an adapter's buffer) may still hold its first bytes, and the next command
    // must not be read as their rest ("PROM1ENDS").
    if (port.mid_command() && port.send_only('\r') == 0)
        discard_arriving(true);
    if (absent_ && c.probes_first) {
        if (welcoming_ || reprobe() != EXCHANGE_OK)
            return last_exchange = EXCHANGE_NO_ECHO;
        if (in_sequence_)
            return last_exchange = EXCHANGE_RETURNED;
    }
    const Sent sent = send_command(c);
    if (!sent.heard) {
        absent_ = true;
        return last_exchange = EXCHANGE_NO_ECHO;
    }
    // A command without reply lines is proven by its echo alone: every byte's must be back.
    if (c.replies == 0 && !sent.every_echo) {
        discard_arriving(true);
        return last_exchange = EXCHANGE_NO_ECHO;
    }
    fixed_wait(c, sent);
    const Drained d = drain(c.capacity, 1 + c.replies, c.after_line_ms);
    int16_t result = EXCHANGE_OK;
    const int beyond = d.lines.empty() ? 0 : int(d.lines.size()) - 1;
    if (d.lines.empty() || d.too_long[0] || d.lines[0] != sent.echo) {
        result = EXCHANGE_BAD_ECHO;
        pay(beyond);
    } else if (c.replies == 0) {
        // Lines after the echo of a command without a reply: replies still owed, or noise.
        if (!d.complete || pay(beyond) < beyond)
            result = EXCHANGE_BAD_REPLY;
    } else if (c.owes && beyond == 0 && !d.bytes_after_echo && d.complete) {
        // The echo came and not a byte of the reply: it is owed, and may still come.
        owed_lines_ += c.replies;
        owed_until_ = steady::now() + ms(OWED_REPLY_MS);
        in_step_ = 0;
        recovering_ = true;
        result = EXCHANGE_BAD_REPLY;
    } else if (c.owes && owed_lines_ > 0) {
        // The lines may be an older question's reply. Its own reply, in its time with
        // nothing else on the line, twice in a row: the owed one was lost, not late.
        const bool in_step = discarded_ == 0 && d.complete && beyond == c.replies && d.in_time && quiet_after();
        if (in_step && ++in_step_ >= 2) {
            owed_lines_ = 0;
            recovering_ = false;
            result = take_reply(c, d);
        } else {
            if (!in_step) {
                in_step_ = 0;
                const int paid = pay(beyond);
                if (beyond - paid < c.replies)
                    owed_lines_ += c.replies - (beyond - paid);
            }
            recovering_ = true;
            result = EXCHANGE_BAD_REPLY;
        }
    } else if (!d.complete || beyond != c.replies) {
        result = EXCHANGE_BAD_REPLY;
    } else if (recovering_ && !(d.in_time && quiet_after())) {
        // After a reply that did not come, one counts only when it came in its time and
        // nothing follows it.
        result = EXCHANGE_BAD_REPLY;
    } else {
        recovering_ = false;
        result = take_reply(c, d);
    }
    if (result != EXCHANGE_OK)
        discard_arriving(true);
    return last_exchange = result;
}

// The reply lines, each of its length and form, taken into the records by the command's take.
int16_t Supply::take_reply(const Command& c, const Drained& d) {
    for (size_t k = 1; k < d.lines.size(); ++k)
        if (d.too_long[k] || d.nul[k])
            return EXCHANGE_BAD_REPLY;
    if (c.take && !(this->*c.take)(std::vector<std::string>(d.lines.begin() + 1, d.lines.end())))
        return EXCHANGE_BAD_REPLY;
    return EXCHANGE_OK;
}

int16_t Supply::plain(const char* word, unsigned wait_ms, bool probes_first, bool way_out) {
    char cmd[5] = {};
    std::memcpy(cmd, word, 4);
    cmd[4] = '\r';
    Command c{cmd, sizeof cmd, wait_ms, 6, 0, nullptr, 0, probes_first};
    c.way_out = way_out;
    return run(c);
}

bool Supply::take_getd(const std::vector<std::string>& l) {
    const std::string& t = l[0];
    if (!shaped(t, 7, 0) || t[6] > '3' || !within(t, 0, VOLTMAX, READING_PERCENT) ||
        !within(t, 3, CURRMAX, READING_PERCENT))
        return false;
    copy_digits(NormData.volt, t.c_str(), 3);
    copy_digits(NormData.curr, t.c_str() + 3, 3);
    NormData.mode = static_cast<int16_t>(t[6] - '0');
    ++readings_taken;
    reading_at = now_s();
    return true;
}

// Limits must be two three-digit codes above all: a field such as "9e9" or "inf" would read
// as a number far beyond what a code can hold, and every range check would then pass.
bool Supply::take_gmax(const std::vector<std::string>& l) {
    if (!shaped(l[0], 6, 0))
        return false;
    std::snprintf(max_volt_, sizeof max_volt_, "%.3s", l[0].c_str());
    std::snprintf(max_curr_, sizeof max_curr_, "%.3s", l[0].c_str() + 3);
    return true;
}

bool Supply::take_geep(const std::vector<std::string>& l) {
    if (!shaped(l[0], 4, 1) || l[0][0] != 'V' || !shaped(l[1], 4, 1) || l[1][0] != 'C' ||
        !within(l[0], 1, VOLTMAX) || !within(l[1], 1, CURRMAX))
        return false;
    std::snprintf(SVOLT, sizeof SVOLT, "%.3s", l[0].c_str() + 1);
    std::snprintf(SCURR, sizeof SCURR, "%.3s", l[1].c_str() + 1);
    set_point_at = now_s();
    return true;
}

// All nine, or (the welcome of a returning supply) those the operator did not give.
bool Supply::take_getm0(const std::vector<std::string>& l) {
    for (const auto& t : l)
        if (!shaped(t, 6, 0) || !within(t, 0, VOLTMAX) || !within(t, 3, CURRMAX))
            return false;
    for (int i = 0; i < 9; ++i) {
        const uint8_t keep = refill_only_ ? preset_given[i] : 0;
        if (!(keep & KNOWN_VOLT))
            copy_digits(PreSetData.volt[i], l[i].c_str(), 3);
        if (!(keep & KNOWN_CURR))
            copy_digits(PreSetData.curr[i], l[i].c_str() + 3, 3);
        preset_known[i] = KNOWN_ALL_PRESET;
        preset_given[i] = keep;
    }
    return true;
}

// Line k is step k, led by its digit.
bool Supply::take_getp(const std::vector<std::string>& l) {
    for (int s = 0; s < 10; ++s) {
        const std::string& t = l[s];
        if (!shaped(t, 11, 1) || t[0] != '0' + s || !within(t, 1, VOLTMAX) || !within(t, 4, CURRMAX) ||
            std::atoi(t.substr(9, 2).c_str()) > 59)
            return false;
    }
    for (int s = 0; s < 10; ++s) {
        const char* t = l[s].c_str();
        const uint8_t keep = refill_only_ ? step_given[s] : 0;
        if (!(keep & KNOWN_VOLT))
            copy_digits(ProgData.volt[s], t + 1, 3);
        if (!(keep & KNOWN_CURR))
            copy_digits(ProgData.curr[s], t + 4, 3);
        if (!(keep & KNOWN_MIN))
            copy_digits(ProgData.min[s], t + 7, 2);
        if (!(keep & KNOWN_SEC))
            copy_digits(ProgData.sec[s], t + 9, 2);
        step_known[s] = KNOWN_ALL_STEP;
        step_given[s] = keep;
    }
    return true;
}

// One GMAX exchange into the work strings; 0 with usable limits in them.
int16_t Supply::probe_once() {
    std::strcpy(max_volt_, "000");
    std::strcpy(max_curr_, "000");
    char cmd[5] = {'G', 'M', 'A', 'X', '\r'};
    Command c{cmd, sizeof cmd, 20, 8, 1, &Supply::take_gmax, 0, false};
    c.owes = false;
    const int16_t r = run(c);
    if (r != EXCHANGE_OK)
        return r;
    return std::atof(max_volt_) / 10.0 >= 0.1 && std::atof(max_curr_) / 100.0 >= 0.01 ? EXCHANGE_OK
                                                                                     : EXCHANGE_BAD_REPLY;
}

void Supply::take_limits() {
    std::strcpy(VOLTMAX, max_volt_);
    std::strcpy(CURRMAX, max_curr_);
    VMAX = static_cast<float>(std::atof(max_volt_) / 10.0);
    CMAX = static_cast<float>(std::atof(max_curr_) / 100.0);
}

// The supply answers again after a loss: it is taken as a new one. Nothing it did not
// confirm is known; what the operator gave stays.
void Supply::came_back() {
    ++supply_returns;
    reading_at = set_point_at = 0;
    limits_at = now_s();
    for (int i = 0; i < 9; ++i)
        preset_known[i] &= preset_given[i];
    for (int i = 0; i < 10; ++i)
        step_known[i] &= step_given[i];
    owed_lines_ = 0;
    in_step_ = 0;
    recovering_ = false;
}

void Supply::welcome() {
    welcoming_ = true;
    if (welcome_.read_all) {
        GETD();
        refill_only_ = true;
        GETM0();
        std::strcpy(PreSetData.loc, "123456789");
        GETP();
        refill_only_ = false;
        GEEP();
        SESS();
    } else {
        if (welcome_.set_point)
            GEEP();
        if (welcome_.sess)
            SESS();
    }
    welcoming_ = false;
}

// A supply back after a loss is probed as at start-up (up to three GMAX, but no more once
// one finds nobody), its limits replace the old ones, and it gets its welcome.
int16_t Supply::reprobe() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int16_t r = probe_once();
        if (r == EXCHANGE_OK) {
            take_limits();
            absent_ = false;
            came_back();
            welcome();
            return EXCHANGE_OK;
        }
        if (r == EXCHANGE_NO_ECHO)
            break;
    }
    return EXCHANGE_NO_ECHO;
}

bool Supply::device_lost() {
    port.line.receive();
    return port.line.is_lost();
}

void Supply::end_cut_command() {
    if (!port.mid_command())
        return;
    for (int i = cut_sent_; i < cut_size_; ++i)
        port.send_only(cut_[i]);
    if (port.mid_command())
        port.send_only('\r');
    cut_size_ = 0;
    discard_arriving(true);
}

int16_t Supply::SESS() { return plain("SESS", 8); }
int16_t Supply::ENDS() { return plain("ENDS", 8, false, true); }

// A wrong echo means the supply heard other bytes and the program may still run: STOP again.
int16_t Supply::STOP() {
    int16_t r = plain("STOP", 8, false, true);
    for (int tries = 1; tries < 3 && r == EXCHANGE_BAD_ECHO; ++tries)
        r = plain("STOP", 8, false, true);
    return r;
}

int16_t Supply::SRST() {
    char cmd[5] = {'S', 'R', 'S', 'T', '\r'};
    Command c{cmd, sizeof cmd, 0, 6, 0, nullptr};
    c.wait_s = 13;   // the supply's reset time
    return run(c);
}

// A returning supply is probed before a value is checked against its limits, so that the
// check is made against the limits it has now. EXCHANGE_OK when it is there to be sent to.
int16_t Supply::ready_result() {
    note_losses();
    if (!absent_)
        return EXCHANGE_OK;
    if (welcoming_ || reprobe() != EXCHANGE_OK)
        return EXCHANGE_NO_ECHO;
    return in_sequence_ ? EXCHANGE_RETURNED : EXCHANGE_OK;
}

bool Supply::within_limits(const char* code, int n, const char* limit) const {
    return is_code(code, n) && std::atoi(code) <= std::atoi(limit);
}

// The record is read before the supply is probed: a returning supply's welcome reads the
// reading back into it.
int16_t Supply::set_point(const char* word, const char* record, const char* limit, unsigned wait_ms) {
    char code[4] = {};
    std::memcpy(code, record, 3);
    if (const int16_t r = ready_result(); r != EXCHANGE_OK)
        return last_exchange = r;
    if (is_code(code, 3) && !within(code, 0, limit))
        return last_exchange = EXCHANGE_NOT_SENT;
    char cmd[8] = {};
    std::memcpy(cmd, word, 4);
    append(cmd, 4, code, 3);
    cmd[7] = '\r';
    const int16_t r = run({cmd, sizeof cmd, wait_ms, 8, 0, nullptr});
    if (r == EXCHANGE_OK)
        set_point_at = set_point_at > 0 ? now_s() : set_point_at;
    return r;
}

int16_t Supply::VOLT() { return set_point("VOLT", NormData.volt, VOLTMAX, 10); }
int16_t Supply::CURR() { return set_point("CURR", NormData.curr, CURRMAX, 15); }

int16_t Supply::GETD() {
    char cmd[5] = {'G', 'E', 'T', 'D', '\r'};
    return run({cmd, sizeof cmd, 20, 8, 1, &Supply::take_getd});
}

int16_t Supply::GMAX() {
    console::print("/\r");
    const int16_t r = probe_once();
    CMAX = 0;
    VMAX = 0;
    take_limits();
    if (r == EXCHANGE_OK) {
        absent_ = false;
        limits_at = now_s();
    }
    return r == EXCHANGE_OK ? 0 : 1;
}

int16_t Supply::GEEP() {
    char cmd[5] = {'G', 'E', 'E', 'P', '\r'};
    return run({cmd, sizeof cmd, 50, 1024, 2, &Supply::take_geep, 20});
}

int16_t Supply::GETM0() {
    char cmd[6] = {'G', 'E', 'T', 'M', '0', '\r'};
    const int16_t r = run({cmd, sizeof cmd, 100, 8, 9, &Supply::take_getm0});
    if (r != EXCHANGE_OK)
        for (int i = 0; i < 9; ++i)
            preset_known[i] &= refill_only_ ? preset_given[i] : 0;
    return r;
}

// A preset goes to the supply only as two codes of three digits within its limits.
int16_t Supply::PROM(int i) {
    if (i < 0 || i > 8)
        return last_exchange = EXCHANGE_NOT_SENT;
    char volt[4] = {}, curr[4] = {};
    std::memcpy(volt, PreSetData.volt[i], 3);
    std::memcpy(curr, PreSetData.curr[i], 3);
    const char loc = PreSetData.loc[i];
    if (const int16_t r = ready_result(); r != EXCHANGE_OK)
        return last_exchange = r;
    if (!is_code(volt, 3) || !is_code(curr, 3) || !within(volt, 0, VOLTMAX) || !within(curr, 0, CURRMAX))
        return last_exchange = EXCHANGE_NOT_SENT;
    char cmd[12] = {'P', 'R', 'O', 'M'};
    cmd[4] = loc;
    int at = append(cmd, 5, volt, 3);
    append(cmd, at, curr, 3);
    cmd[11] = '\r';
    return run({cmd, sizeof cmd, 50, 20, 0, nullptr});
}

int16_t Supply::RUNM(int i) {
    if (i < 0 || i > 8)
        return last_exchange = EXCHANGE_NOT_SENT;
    char cmd[6] = {'R', 'U', 'N', 'M'};
    cmd[4] = PreSetData.loc[i];
    cmd[5] = '\r';
    return run({cmd, sizeof cmd, 50, 6, 0, nullptr});
}

int16_t Supply::GETP() {
    char cmd[5] = {'G', 'E', 'T', 'P', '\r'};
    const int16_t r = run({cmd, sizeof cmd, 200, 12, 10, &Supply::take_getp});
    if (r != EXCHANGE_OK)
        for (int i = 0; i < 10; ++i)
            step_known[i] &= refill_only_ ? step_given[i] : 0;
    return r;
}

// A step goes to the supply only as ten digits within its limits: a voltage and a current
// code no greater than VOLTMAX and CURRMAX, minutes 00-99, seconds 00-59.
int16_t Supply::PROP(int i) {
    if (i < 0 || i > 9)
        return last_exchange = EXCHANGE_NOT_SENT;
    char volt[4] = {}, curr[4] = {}, min[3] = {}, sec[3] = {};
    std::memcpy(volt, ProgData.volt[i], 3);
    std::memcpy(curr, ProgData.curr[i], 3);
    std::memcpy(min, ProgData.min[i], 2);
    std::memcpy(sec, ProgData.sec[i], 2);
    if (const int16_t r = ready_result(); r != EXCHANGE_OK)
        return last_exchange = r;
    if (!within_limits(volt, 3, VOLTMAX) || !within_limits(curr, 3, CURRMAX) || !is_code(min, 2) ||
        !is_code(sec, 2) || std::atoi(sec) > 59)
        return last_exchange = EXCHANGE_NOT_SENT;
    char cmd[16] = {'P', 'R', 'O', 'P'};
    cmd[4] = "0123456789"[i];
    int at = append(cmd, 5, volt, 3);
    at = append(cmd, at, curr, 3);
    at = append(cmd, at, min, 2);
    append(cmd, at, sec, 2);
    cmd[15] = '\r';
    return run({cmd, sizeof cmd, 50, 20, 0, nullptr});
}

int16_t Supply::RUNP(char c) {
    char cmd[6] = {'R', 'U', 'N', 'P', '0', '\r'};
    cmd[4] = c;
    return run({cmd, sizeof cmd, 13, 6, 0, nullptr});
}

void copy_text(char* dst, size_t size, const char* src) {
    size_t n = std::strlen(src);
    if (n > size - 1)
        n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

void add_del_dot(char* buf, int type) {
    switch (type) {
    case VOLT_CODE_TO_TEXT:
        buf[3] = buf[2];
        buf[2] = '.';
        buf[4] = 0;
        break;
    case CURR_CODE_TO_TEXT:
        buf[3] = buf[2];
        buf[2] = buf[1];
        buf[1] = '.';
        buf[4] = 0;
        break;
    case VOLT_TEXT_TO_CODE:
        buf[2] = buf[3];
        buf[3] = 0;
        break;
    case CURR_TEXT_TO_CODE:
        buf[1] = buf[2];
        buf[2] = buf[3];
        buf[3] = 0;
        break;
    default:
        break;
    }
}
