// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/serve/actions.h"

#include "ctl/stored.h"
#include "ctl/value.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace actions {
namespace {

int memory_of(const std::string& text) {
    // 0 stands for no memory, which cannot clash with a real one. "0", "10" and "05" all give it.
    return text.size() == 1 && text[0] >= '1' && text[0] <= '9' ? text[0] - '0' : 0;
}

std::string fmt(const char* f, double a, double b) {
    char buf[96];
    std::snprintf(buf, sizeof buf, f, a, b);
    return buf;
}

int limit_code(const Supply& z, int type) {
    // The limit as the supply's own code, tenths of a volt or hundredths of an ampere. When none
    // is known 999 takes its place, the largest three-digit code.
    const int m = std::atoi(type == 1 ? z.VOLTMAX : z.CURRMAX);
    return m > 0 ? m : 999;
}

bool checked(const Supply& z, const std::string& text, int type, char (&code)[4], std::string& why) {
    // The text comes from a front end and may be of any length; only its first 32 characters are
    // checked.
    return check_value(text.substr(0, 32), type, limit_code(z, type), code, why);
}

// The exchange's failure, naming the command, when it was not taken.
bool taken(int16_t e, const std::string& word, std::string& why) {
    if (e == EXCHANGE_OK)
        return true;
    // A reason already given is kept; the result is false either way.
    if (why.empty())
        why = e == EXCHANGE_NO_ECHO ? "the supply did not answer " + word : word + ": " + exchange_failure(e);
    return false;
}

std::string program_json(const ProgRec& p) {
    // A JSON member without the braces around it, as all texts put in json are; whoever prints the
    // outcome supplies them.
    std::string j = "\"program\":[";
    for (int i = 0; i < 10; ++i) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s{\"voltage_V\":%.1f,\"current_A\":%.2f,\"minutes\":%d,\"seconds\":%d}",
                      i ? "," : "", volts(p.volt[i]), amperes(p.curr[i]), std::atoi(p.min[i]), std::atoi(p.sec[i]));
        j += buf;
    }
    return j + "]";
}

void set_point_now(const Supply& z, frontend::SetOutcome& o) {
    o.voltage_V = volts(z.SVOLT);
    o.current_A = amperes(z.SCURR);
}

} // namespace

// Checks everything the request carries before the first exchange, so a bad memory, value, program
// or cycle count returns with why set and nothing sent. After that each case either fills json or
// sets why, and the end derives ok from why.
frontend::SetOutcome carry_out(Supply& z, const frontend::SetRequest& r) {
    using K = frontend::SetRequest;
    frontend::SetOutcome o;
    // Filled in first so that the early returns below report the set-point too; it is taken again
    // at the end, after the change.
    set_point_now(z, o);
    int m = 0;
    if (r.kind == K::preset_recall || r.kind == K::preset_store) {
        m = memory_of(r.memory);
        if (!m) {
            o.why = "memory " + r.memory.substr(0, 16) + " is not 1-9";
            return o;
        }
    }
    // Codes are used both as four bytes to copy and as C strings in messages, so they start
    // zeroed.
    char vcode[4] = {}, ccode[4] = {};
    if (r.kind == K::preset_store &&
        (!checked(z, r.voltage, 1, vcode, o.why) || !checked(z, r.current, 2, ccode, o.why)))
        return o;
    ProgRec program{};
    // A run without a program of its own skips this and starts what the supply already holds.
    if ((r.kind == K::program_put || (r.kind == K::program_run && r.has_program)) &&
        program_from_csv(r.program, program, o.why, Limits{z.VMAX, z.CMAX}) != 0) {
        o.why = "program " + o.why;
        return o;
    }
    // RUNP takes the count as a single character, so it must be one digit.
    if (r.kind == K::program_run && (r.cycles < 0 || r.cycles > 9)) {
        o.why = "cycles must be 0-9";
        return o;
    }
    std::strcpy(z.PreSetData.loc, "123456789");
    switch (r.kind) {
    case K::preset_read: {
        std::string why;
        if (!read_presets(z, why)) {
            o.why = "GETM0: " + why;
            break;
        }
        std::string j = "\"presets\":[";
        for (int i = 0; i < 9; ++i)
            j += (i ? "," : "") + fmt("{\"voltage_V\":%.1f,\"current_A\":%.2f}", volts(z.PreSetData.volt[i]),
                                      amperes(z.PreSetData.curr[i]));
        o.json = j + "]";
        break;
    }
    case K::preset_recall: {
        // The supply's memories are numbered 1-9, but RUNM, PROM and the PreSetData arrays count
        // from 0; messages use the number from the request.
        const int16_t e = z.RUNM(m - 1);
        if (!taken(e, "RUNM" + std::to_string(m), o.why))
            break;
        o.json = "\"memory\":" + std::to_string(m);
        break;
    }
    case K::preset_store:
        // PROM is given only the index, so the memory's slot must hold both codes before the call.
        std::memcpy(z.PreSetData.volt[m - 1], vcode, 4);
        std::memcpy(z.PreSetData.curr[m - 1], ccode, 4);
        if (!taken(z.PROM(m - 1), "PROM" + std::to_string(m) + vcode + ccode, o.why))
            break;
        o.json = "\"memory\":" + std::to_string(m) + "," +
                 fmt("\"voltage_V\":%.1f,\"current_A\":%.2f", volts(vcode), amperes(ccode));
        break;
    case K::program_read: {
        std::string why;
        if (!read_program(z, why))
            o.why = "GETP: " + why;
        else
            o.json = program_json(z.ProgData);
        break;
    }
    case K::program_put:
    case K::program_run: {
        // One download: a supply that turns out to have come back gets none of it, and the
        // first step not taken ends it: the rest is not sent, nor is it run.
        z.begin_sequence();
        // Stays true when there is nothing to download, so a plain run goes straight to RUNP.
        bool whole = true;
        if (r.kind == K::program_put || r.has_program) {
            z.ProgData = program;
            int i = 0;
            // The steps named as the front ends' tables number them, 1-10.
            while (i < 10 && taken(z.PROP(i), "step " + std::to_string(i + 1) + " (PROP" + std::to_string(i) + ")", o.why))
                ++i;
            // i is the number of steps taken. If step 4 fails, i is 3 and the text ends "; steps
            // 1-3 written, 4-10 not", which tells the user that the supply now holds a mixture of
            // old and new steps.
            if (i < 10) {
                o.why += i == 0 ? "; no step written"
                                : "; steps 1-" + std::to_string(i) + " written, " + std::to_string(i + 1) + "-10 not";
                whole = false;
            }
        }
        if (whole && r.kind == K::program_run) {
            const int16_t e = z.RUNP(static_cast<char>('0' + r.cycles));
            if (taken(e, "RUNP" + std::to_string(r.cycles), o.why)) {
                o.json = "\"cycles\":" + std::to_string(r.cycles);
            } else if (e != EXCHANGE_NO_ECHO && e != EXCHANGE_RETURNED) {
                // Something may have started: it is stopped.
                z.STOP();
                o.why += "; STOP sent";
            }
        }
        // Reached after success and failure alike, since nothing between begin_sequence and here
        // returns; a new early return would leave the sequence open.
        z.end_sequence();
        break;
    }
    case K::program_stop:
        taken(z.STOP(), "STOP", o.why);
        break;
    case K::set_point:
        o.why = "not a request of this kind";
        return o;
    }
    // A lost device overrides whatever the case reported, even a success, and replaces its reason.
    if (z.device_lost())
        o.why = "the device was lost";
    // An empty why is the only sign of success, so a new case that fails must set it.
    o.ok = o.why.empty();
    set_point_now(z, o);
    return o;
}

} // namespace actions
