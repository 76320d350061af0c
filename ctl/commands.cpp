// status, set, preset, local and ports.
#include "ctl/commands.h"

#include "ctl/link.h"
#include "platform/devices.h"
#include "protocol/COMPORT.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A memory number 1-9 as typed; 0 when it is none.
int memory_number(const std::string& w) {
    // Only one character is accepted, so "10", "0" and an empty word all give 0, while "7" gives
    // '7' - '0' = 7. Callers take 0 as a usage error and pass the number less one to the memory
    // arrays and exchanges.
    return w.size() == 1 && w[0] >= '1' && w[0] <= '9' ? w[0] - '0' : 0;
}

// Checks typed values before the port is opened against the widest codes (so a malformed
// value sends nothing at all), and again after the probe against the supply's limits.
struct Wanted {
    // Borrowed, not owned: it points into the Args or its words, which must outlive this entry.
    const std::string* text;
    // 1 for a voltage, 2 for a current.
    int type;
    // Three digits and the terminating zero, written by check_value. The callers copy all four
    // bytes, so the zero travels with the digits.
    char code[4];
};

// Stops at the first value that fails, so why speaks of that one. The codes are filled in place,
// and both checking passes write them.
bool check_all(Wanted* w, int n, std::string& why) {
    for (int i = 0; i < n; ++i)
        if (!check_value(*w[i].text, w[i].type, w[i].code, why))
            return false;
    return true;
}

bool precheck(Wanted* w, int n) {
    // A code has three digits, so 999 is the most it can hold: 99.9 V in steps of 0.1 V, 9.99 A in
    // steps of 0.01 A.
    VMAX = 99.9f;
    CMAX = 9.99f;
    std::string why;
    const bool ok = check_all(w, n, why);
    // Cleared whether the check passed or not, so these wide bounds do not stay in force after
    // this function.
    VMAX = CMAX = 0;
    if (!ok)
        std::fprintf(stderr, "zulctl: %s; nothing sent\n", why.c_str());
    return ok;
}

// Must follow open_and_probe, since before it VMAX and CMAX are still the zeros precheck left.
// Callers run it before begin_session, so a refusal here has no session to end.
bool check_limits(Wanted* w, int n) {
    std::string why;
    if (check_all(w, n, why))
        return true;
    std::fprintf(stderr, "zulctl: %s; nothing sent\n", why.c_str());
    return false;
}

// A device name as a JSON string's contents: quotes, backslashes and control bytes escaped.
std::string json_text(const std::string& s) {
    std::string out;
    // Read as unsigned: a UTF-8 byte of 0x80 or more would be negative as a signed char, fall
    // under 0x20 and be escaped wrongly.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

int cmd_status(const Args& a) {
    // A result other than 0 is passed on as the command's exit code; the other commands here do
    // the same.
    if (const int r = open_and_probe(a))
        return r;
    begin_session();
    const bool read = take_reading();
    // Taken right after the reading, before the set-point is asked for, so that t dates the
    // measured values.
    const double t = unix_now();
    // GEEP is skipped when GETD failed, which is why read alone tells the message below which of
    // the two went unanswered.
    const bool set = read && take_set_point();
    if (!read || !set) {
        std::fprintf(stderr, "zulctl: the supply did not answer %s\n", read ? "GEEP" : "GETD");
        return end_session(a, EXIT_LOST);
    }
    const double v = volts(NormData.volt), i = amperes(NormData.curr);
    if (a.json) {
        // Three decimals hold the power in full: tenths of a volt times hundredths of an ampere
        // make thousandths, as in 12.5 V x 1.23 A = 15.375 W.
        std::printf("{\"t\":%.3f,\"voltage_V\":%.1f,\"current_A\":%.2f,\"power_W\":%.3f,\"mode\":\"%s\","
                    "\"voltage_set_V\":%.1f,\"current_set_A\":%.2f,\"voltage_max_V\":%.1f,"
                    "\"current_max_A\":%.2f}\n",
                    t, v, i, v * i, mode_name(NormData.mode), volts(SVOLT), amperes(SCURR),
                    volts(VOLTMAX), amperes(CURRMAX));
    } else {
        std::printf("voltage    %5.1f V\ncurrent    %5.2f A\npower      %7.3f W\nmode       %s%s\n",
                    v, i, v * i, mode_name(NormData.mode), NormData.mode >= 2 ? " (program running)" : "");
        std::printf("set-point  %5.1f V  %4.2f A\nlimits     %5.1f V  %4.2f A\n", volts(SVOLT),
                    amperes(SCURR), volts(VOLTMAX), amperes(CURRMAX));
    }
    return end_session(a, EXIT_DONE);
}

int cmd_set(const Args& a) {
    if (!a.has_voltage && !a.has_current)
        return usage_error("set: give --voltage V, --current A or both");
    Wanted w[2];
    // Counts the entries in use: with only --current given, the current is w[0] and n is 1. The
    // type, not the position, tells which value an entry holds.
    int n = 0;
    if (a.has_voltage)
        w[n++] = {&a.voltage, 1, {}};
    if (a.has_current)
        w[n++] = {&a.current, 2, {}};
    if (!precheck(w, n))
        return EXIT_REFUSED;
    if (const int r = open_and_probe(a))
        return r;
    if (!check_limits(w, n))
        return EXIT_REFUSED;
    begin_session();
    // As the Setting dialog does: the codes into the set-points and the argument buffers.
    for (int i = 0; i < n; ++i) {
        // Voltage goes first when both are given. If VOLT fails, CURR is not sent; if CURR fails,
        // VOLT has already been sent.
        const bool volt = w[i].type == 1;
        std::memcpy(volt ? NormData.volt : NormData.curr, w[i].code, 4);
        std::memcpy(volt ? SVOLT : SCURR, w[i].code, 4);
        if (const int16_t e = volt ? VOLT() : CURR(); e != EXCHANGE_OK)
            return exchange_failed(a, volt ? "VOLT" : "CURR", w[i].code, e);
    }
    return end_session(a, EXIT_DONE);
}

int cmd_preset(const Args& a) {
    // The caller must pass at least one word, since the first is read without looking at the
    // count.
    const std::string& what = a.words[0];
    if (what == "list") {
        if (a.words.size() != 1)
            return usage_error("preset list: unexpected word " + a.words[1]);
        if (const int r = open_and_probe(a))
            return r;
        begin_session();
        // The clearing makes a missing memory visible: a slot GETM0 does not fill keeps an empty
        // voltage text, and the loop below counts it as missing.
        std::memset(&PreSetData, 0, sizeof PreSetData);
        std::strcpy(PreSetData.loc, "123456789");
        GETM0();
        int missing = 0;
        for (int m = 0; m < 9; ++m) {
            if (std::strlen(PreSetData.volt[m]) != 3) {
                ++missing;
                continue;
            }
            const double v = volts(PreSetData.volt[m]), i = amperes(PreSetData.curr[m]);
            if (a.json)
                std::printf("{\"memory\":%d,\"voltage_V\":%.1f,\"current_A\":%.2f}\n", m + 1, v, i);
            else
                std::printf("%d  %5.1f V  %4.2f A\n", m + 1, v, i);
        }
        // The memories that did come back are already printed by now; the exit code still reports
        // the loss.
        if (missing) {
            std::fprintf(stderr, "zulctl: %d of the nine memories did not come back\n", missing);
            return end_session(a, EXIT_LOST);
        }
        return end_session(a, EXIT_DONE);
    }
    if (what == "set") {
        if (a.words.size() != 4)
            return usage_error("preset set: needs N V A");
        const int m = memory_number(a.words[1]);
        if (!m)
            return usage_error("preset set " + a.words[1] + ": not a memory 1-9");
        // The words are "set", N, V, A, so the voltage is words[2] and the current words[3].
        Wanted w[2] = {{&a.words[2], 1, {}}, {&a.words[3], 2, {}}};
        if (!precheck(w, 2))
            return EXIT_REFUSED;
        if (const int r = open_and_probe(a))
            return r;
        if (!check_limits(w, 2))
            return EXIT_REFUSED;
        begin_session();
        std::strcpy(PreSetData.loc, "123456789");
        // Memory 1-9 is slot 0-8. Both codes must be in the slot before PROM is called, which gets
        // only the index.
        std::memcpy(PreSetData.volt[m - 1], w[0].code, 4);
        std::memcpy(PreSetData.curr[m - 1], w[1].code, 4);
        // The text for a failure is the memory number and the two codes run together: memory 3
        // with 125 and 150 gives "3125150".
        if (const int16_t e = PROM(m - 1); e != EXCHANGE_OK)
            return exchange_failed(a, "PROM", (std::to_string(m) + w[0].code + w[1].code).c_str(), e);
        return end_session(a, EXIT_DONE);
    }
    if (what == "recall") {
        if (a.words.size() != 2)
            return usage_error("preset recall: needs N");
        const int m = memory_number(a.words[1]);
        if (!m)
            return usage_error("preset recall " + a.words[1] + ": not a memory 1-9");
        if (const int r = open_and_probe(a))
            return r;
        begin_session();
        std::strcpy(PreSetData.loc, "123456789");
        // No value is checked here, because the voltage and current are those the supply has
        // stored.
        if (const int16_t e = RUNM(m - 1); e != EXCHANGE_OK)
            return exchange_failed(a, "RUNM", std::to_string(m).c_str(), e);
        return end_session(a, EXIT_DONE);
    }
    return usage_error("preset " + what + ": not list, set or recall");
}

int cmd_local(const Args& a) {
    if (const int r = open_and_probe(a))
        return r;
    // ENDS is sent with no begin_session or end_session around it and without looking at
    // stay_remote, since giving up remote control is the whole command.
    ENDS();
    return device_lost() ? EXIT_LOST : EXIT_DONE;
}

int cmd_ports(const Args& a) {
    const auto list = devices::serial_devices();
    for (const auto& d : list) {
        if (a.json)
            std::printf("{\"path\":\"%s\",\"target\":\"%s\",\"state\":\"%s\"}\n", json_text(d.path).c_str(),
                        json_text(d.target).c_str(), json_text(d.state).c_str());
        else if (d.target.empty())
            std::printf("%-40s %s\n", d.path.c_str(), d.state.c_str());
        else
            std::printf("%-40s -> %s  %s\n", d.path.c_str(), d.target.c_str(), d.state.c_str());
    }
    // With --json an empty list prints nothing, so the output stays one object per line. Finding
    // no device still counts as done.
    if (list.empty() && !a.json)
        std::printf("no serial devices found\n");
    return EXIT_DONE;
}
