// SPDX-License-Identifier: GPL-3.0-or-later
// status, set, preset, local and ports.
#include "ctl/cmd/commands.h"

#include "ctl/cmd/link.h"
#include "ctl/say.h"
#include "ctl/stored.h"
#include "platform/devices.h"
#include "protocol/OUTPUT.h"
#include "protocol/RECORD.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A memory number 1-9 as typed; 0 when it is none.
int memory_number(const std::string& w) {
    // A typed 0 and a word that is no number both come back as 0, so the callers' single test for
    // 0 refuses either.
    long n = 0;
    return whole_number(w, 9, n) ? static_cast<int>(n) : 0;
}

// Checks typed values before the port is opened against the widest codes (so a malformed
// value sends nothing at all), and again after the probe against the supply's limits.
struct Wanted {
    // Points into the Args of the command, which must outlive this; nothing is copied.
    const std::string* text;
    // 1 for a voltage in steps of 0.1 V, 2 for a current in steps of 0.01 A.
    int type;
    // Three digits and the terminating null, rewritten by each check.
    char code[4];
    std::string rounding;   // "" when the value was exact
};

// Without limits the ceiling is 999, the largest three-digit code: 99.9 V or 9.99 A. Stops at the
// first value refused, so one error line is printed even when both are bad.
bool check_all(Wanted* w, int n, const Supply* limits) {
    std::string why;
    for (int i = 0; i < n; ++i)
        if (!check_value(*w[i].text, w[i].type, limits ? max_code(*limits, w[i].type) : 999, w[i].code, why,
                         &w[i].rounding)) {
            fail(EXIT_REFUSED, why + "; nothing sent");
            return false;
        }
    return true;
}

bool precheck(Wanted* w, int n) { return check_all(w, n, nullptr); }
bool check_limits(Wanted* w, int n, const Supply& z) { return check_all(w, n, &z); }

// Says what was rounded, on stderr (the applied values are the command's output).
void tell_rounding(const Wanted* w, int n) {
    // Called only after the limits check, so a value that is refused gets no rounding note and an
    // accepted one gets it once, though it was checked twice.
    for (int i = 0; i < n; ++i)
        if (!w[i].rounding.empty())
            note(w[i].rounding + (w[i].type == 1 ? " (steps of 0.1 V)" : " (steps of 0.01 A)"));
}

// The values a command applied, as one text line or one JSON object.
bool applied(const Args& a, const std::string& text, const std::string& json) {
    // The json text is the bare members, without braces; they are added here.
    return put_line(a.json ? "{" + json + "}" : text);
}

std::string fixed(double v, int places) {
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", places, v);
    return b;
}

} // namespace

// Takes the reading first, then the set-point, and prints both as one result; if either is missing
// nothing is printed but the error.
int cmd_status(const Args& a) {
    Session s(a);
    // When start() fails after opening, it has already gone through end(), so its code is returned
    // as it is.
    if (const int r = s.start())
        return r;
    Supply& z = s.supply();
    const bool read = !s.stopping() && take_reading(z);
    // Taken before the set-point is asked for, so that the time belongs to the reading and not to
    // the later exchange.
    const double t = unix_now();
    const bool set = read && !s.stopping() && take_set_point(z);
    // Must come before the test below: a signal also leaves read or set false, and would otherwise
    // be reported as a silent supply. end() turns EXIT_DONE into 128 plus the signal, 130 for
    // SIGINT.
    if (s.stopping())
        return s.end(EXIT_DONE);
    if (!read || !set)
        return s.end(fail(EXIT_LOST, std::string("the supply did not answer ") + (read ? "GEEP" : "GETD")));
    const double v = volts(z.NormData.volt), i = amperes(z.NormData.curr);
    const bool running = z.NormData.mode >= 2;
    bool ok;
    if (a.json) {
        // The mode name goes between quotes unescaped, so it must hold nothing JSON would need
        // escaped. Three places suffice for the power, being the product of one-place volts and
        // two-place amperes.
        ok = put_line("{\"t\":" + fixed(t, 3) + ",\"time\":" + json_string(iso_time(t)) +
                      ",\"voltage_V\":" + fixed(v, 1) + ",\"current_A\":" + fixed(i, 2) +
                      ",\"power_W\":" + fixed(v * i, 3) + ",\"mode\":\"" + mode_name(z.NormData.mode) +
                      "\",\"running\":" + (running ? "true" : "false") +
                      ",\"voltage_set_V\":" + fixed(volts(z.SVOLT), 1) + ",\"current_set_A\":" +
                      fixed(amperes(z.SCURR), 2) + ",\"voltage_max_V\":" + fixed(volts(z.VOLTMAX), 1) +
                      ",\"current_max_A\":" + fixed(amperes(z.CURRMAX), 2) + "}");
    } else {
        char b[256];
        std::snprintf(b, sizeof b,
                      "voltage    %5.1f V\ncurrent    %5.2f A\npower      %7.3f W\nmode       %s%s\n"
                      "set-point  %5.1f V  %4.2f A\nlimits     %5.1f V  %4.2f A",
                      v, i, v * i, mode_name(z.NormData.mode), running ? " (program running)" : "",
                      volts(z.SVOLT), amperes(z.SCURR), volts(z.VOLTMAX), amperes(z.CURRMAX));
        ok = put_line(b);
    }
    // A failed write still goes through end(), so the supply gets its ENDS unless --stay-remote
    // was given.
    return s.end(ok ? EXIT_DONE : unwritten_code());
}

int cmd_set(const Args& a) {
    if (!a.has_voltage && !a.has_current)
        return usage_error("set: give --voltage V, --current A or both");
    // Filled voltage first, then current; the failure message in the loop below relies on that
    // order.
    Wanted w[2];
    int n = 0;
    if (a.has_voltage)
        w[n++] = {&a.voltage, 1, {}, {}};
    if (a.has_current)
        w[n++] = {&a.current, 2, {}, {}};
    if (!precheck(w, n))
        return EXIT_REFUSED;
    Session s(a);
    if (const int r = s.open())
        return r;
    // No end() is needed here: SESS has not been sent, so there is no ENDS to send.
    if (!check_limits(w, n, s.supply()))
        return EXIT_REFUSED;
    tell_rounding(w, n);
    // A signal during the probe lets open() return EXIT_DONE; begin() is where it is noticed, and
    // end() then replaces EXIT_LOST with the signal's code.
    if (!s.begin())
        return s.end(EXIT_LOST);
    // As the Setting dialog does: the codes into the set-points and the argument buffers.
    std::string text, json;
    // What a message names: the value, and the command on the wire beside it.
    const auto value_of = [&](int i) {
        return value::level_text(std::atoi(w[i].code), w[i].type == 1 ? value::VOLTS : value::AMPERES);
    };
    for (int i = 0; i < n; ++i) {
        const bool volt = w[i].type == 1;
        // For messages only: 12.0 V, code 120, is named VOLT120.
        const std::string word = std::string(volt ? "VOLT" : "CURR") + w[i].code;
        const std::string quantity = volt ? "voltage " : "current ";
        if (s.stopping()) {
            s.left_undone(quantity + value_of(i) + " not sent");
            return s.end(EXIT_DONE);
        }
        // Only the voltage can have a value after it, so what is left unsent is always the
        // current. exchange_failed() ends the session itself.
        if (send_level(s.supply(), volt ? CHECK_VOLT : CHECK_CURR, w[i].code) != EXCHANGE_OK)
            return exchange_failed(s, word + " (" + quantity + value_of(i) + ")",
                                   i + 1 < n ? "current " + value_of(i + 1) + " not sent" : "");
        // Worked back from the code, not from the typed text, so the output shows what was sent:
        // 12.34 typed is reported as 12.3.
        const double value = volt ? volts(w[i].code) : amperes(w[i].code);
        text += std::string(text.empty() ? "" : "  ") + (volt ? "voltage " : "current ") +
                fixed(value, volt ? 1 : 2) + (volt ? " V" : " A");
        json += std::string(json.empty() ? "" : ",") + (volt ? "\"voltage_set_V\":" : "\"current_set_A\":") +
                fixed(value, volt ? 1 : 2);
    }
    return s.end(applied(a, "set " + text, json) ? EXIT_DONE : unwritten_code());
}

// Needs at least one word after the command; main's parsing has to see to that.
int cmd_preset(const Args& a) {
    const std::string& what = a.words[0];
    if (what == "list") {
        if (a.words.size() != 1)
            return usage_error("preset list: unexpected word " + a.words[1]);
        Session s(a);
        if (const int r = s.start())
            return r;
        Supply& z = s.supply();
        std::string why;
        if (!read_presets(z, why))
            return s.end(fail(EXIT_LOST, "GETM0: " + why + "; the memories were not read"));
        bool ok = true;
        // With --json this gives one object per line, not an array. The first failed write ends
        // the loop.
        for (int m = 0; m < 9 && ok; ++m) {
            const double v = volts(z.PreSetData.volt[m]), i = amperes(z.PreSetData.curr[m]);
            char b[96];
            if (a.json)
                std::snprintf(b, sizeof b, "{\"memory\":%d,\"voltage_V\":%.1f,\"current_A\":%.2f}", m + 1, v, i);
            else
                std::snprintf(b, sizeof b, "%d  %5.1f V  %4.2f A", m + 1, v, i);
            ok = put_line(b);
        }
        return s.end(ok ? EXIT_DONE : unwritten_code());
    }
    if (what == "set") {
        if (a.words.size() != 4)
            return usage_error("preset set: needs N V A");
        const int m = memory_number(a.words[1]);
        if (!m)
            return usage_error("preset set " + a.words[1] + ": not a memory 1-9");
        Wanted w[2] = {{&a.words[2], 1, {}, {}}, {&a.words[3], 2, {}, {}}};
        if (!precheck(w, 2))
            return EXIT_REFUSED;
        Session s(a);
        if (const int r = s.open())
            return r;
        if (!check_limits(w, 2, s.supply()))
            return EXIT_REFUSED;
        tell_rounding(w, 2);
        if (!s.begin())
            return s.end(EXIT_LOST);
        Supply& z = s.supply();
        // Memories count from 1 for the user and from 0 in the arrays: index m - 1 of this string
        // is the digit m.
        std::strcpy(z.PreSetData.loc, "123456789");
        // Four bytes take the terminating null along with the three digits.
        std::memcpy(z.PreSetData.volt[m - 1], w[0].code, 4);
        std::memcpy(z.PreSetData.curr[m - 1], w[1].code, 4);
        // Memory 3 at 12.0 V and 1.50 A is named PROM3120150.
        const std::string word = "PROM" + std::to_string(m) + w[0].code + w[1].code;
        if (z.PROM(m - 1) != EXCHANGE_OK)
            return exchange_failed(s, word, "memory " + std::to_string(m) + " may be unchanged");
        const double v = volts(w[0].code), i = amperes(w[1].code);
        return s.end(applied(a, "memory " + std::to_string(m) + "  " + fixed(v, 1) + " V  " + fixed(i, 2) + " A",
                             "\"memory\":" + std::to_string(m) + ",\"voltage_V\":" + fixed(v, 1) +
                                 ",\"current_A\":" + fixed(i, 2))
                         ? EXIT_DONE
                         : unwritten_code());
    }
    if (what == "recall") {
        if (a.words.size() != 2)
            return usage_error("preset recall: needs N");
        const int m = memory_number(a.words[1]);
        if (!m)
            return usage_error("preset recall " + a.words[1] + ": not a memory 1-9");
        Session s(a);
        // No typed level has to be checked against the limits, so opening and SESS go in one step.
        if (const int r = s.start())
            return r;
        std::strcpy(s.supply().PreSetData.loc, "123456789");
        if (s.supply().RUNM(m - 1) != EXCHANGE_OK)
            return exchange_failed(s, "RUNM" + std::to_string(m), "the setting may be unchanged");
        // Names only the memory, since the levels it holds are not read back.
        return s.end(applied(a, "recalled memory " + std::to_string(m), "\"recalled\":" + std::to_string(m))
                         ? EXIT_DONE
                         : unwritten_code());
    }
    return usage_error("preset " + what + ": not list, set or recall");
}

// Sends ENDS without a SESS before it, and whatever --stay-remote says. end() is not used because
// it sends ENDS only for a session that was begun.
int cmd_local(const Args& a) {
    Session s(a);
    if (const int r = s.open())
        return r;
    Supply& z = s.supply();
    if (z.ENDS() != EXCHANGE_OK)
        return fail(EXIT_LOST, "the supply did not answer ENDS");
    if (z.device_lost())
        return fail(EXIT_LOST, "the device was lost");
    return applied(a, "local control", "\"local\":true") ? EXIT_DONE : unwritten_code();
}

int cmd_ports(const Args& a) {
    const auto list = devices::serial_devices();
    // Turns false at the first line that cannot be written, and no more are tried.
    bool ok = true;
    for (const auto& d : list) {
        if (!ok)
            break;
        if (a.json)
            ok = put_line("{\"path\":" + json_string(d.path) + ",\"target\":" + json_string(d.target) +
                          ",\"state\":" + json_string(d.state) + "}");
        else {
            // A text line longer than 511 characters is cut; the JSON form has no such limit.
            char b[512];
            if (d.target.empty())
                std::snprintf(b, sizeof b, "%-40s %s", d.path.c_str(), d.state.c_str());
            else
                std::snprintf(b, sizeof b, "%-40s -> %s  %s", d.path.c_str(), d.target.c_str(), d.state.c_str());
            ok = put_line(b);
        }
    }
    // With --json an empty list prints nothing, so a program reading the lines finds none.
    if (ok && list.empty() && !a.json)
        ok = put_line("no serial devices found");
    return ok ? EXIT_DONE : unwritten_code();
}
