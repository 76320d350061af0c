// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/serve/actions.h"

#include "ctl/cmd/link.h"
#include "protocol/COMPORT.h"

#include <cstdio>
#include <cstring>

namespace actions {
namespace {

int memory_of(const std::string& text) {
    return text.size() == 1 && text[0] >= '1' && text[0] <= '9' ? text[0] - '0' : 0;
}

std::string fmt(const char* f, double a, double b) {
    char buf[96];
    std::snprintf(buf, sizeof buf, f, a, b);
    return buf;
}

bool checked(const std::string& text, int type, char (&code)[4], std::string& why) {
    return check_value(text.substr(0, 32), type, max_code(type), code, why);
}

// The exchange's failure, naming the command, when it was not taken.
bool taken(int16_t e, const std::string& word, std::string& why) {
    if (e == EXCHANGE_OK)
        return true;
    if (why.empty())
        why = e == EXCHANGE_NO_ECHO ? "the supply did not answer " + word : word + ": " + exchange_failure(e);
    return false;
}

std::string program_json() {
    std::string j = "\"program\":[";
    for (int i = 0; i < 10; ++i) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s{\"voltage_V\":%.1f,\"current_A\":%.2f,\"minutes\":%d,\"seconds\":%d}",
                      i ? "," : "", volts(ProgData.volt[i]), amperes(ProgData.curr[i]), std::atoi(ProgData.min[i]),
                      std::atoi(ProgData.sec[i]));
        j += buf;
    }
    return j + "]";
}

bool program_whole() {
    for (int i = 0; i < 10; ++i)
        if (std::strlen(ProgData.volt[i]) != 3 || std::strlen(ProgData.curr[i]) != 3 ||
            std::strlen(ProgData.min[i]) != 2 || std::strlen(ProgData.sec[i]) != 2)
            return false;
    return true;
}

void set_point_now(frontend::SetOutcome& o) {
    o.voltage_V = volts(SVOLT);
    o.current_A = amperes(SCURR);
}

} // namespace

frontend::SetOutcome carry_out(const frontend::SetRequest& r) {
    using K = frontend::SetRequest;
    frontend::SetOutcome o;
    set_point_now(o);
    int m = 0;
    if (r.kind == K::preset_recall || r.kind == K::preset_store) {
        m = memory_of(r.memory);
        if (!m) {
            o.why = "memory " + r.memory.substr(0, 16) + " is not 1-9";
            return o;
        }
    }
    char vcode[4] = {}, ccode[4] = {};
    if (r.kind == K::preset_store &&
        (!checked(r.voltage, 1, vcode, o.why) || !checked(r.current, 2, ccode, o.why)))
        return o;
    ProgRec program{};
    if ((r.kind == K::program_put || (r.kind == K::program_run && r.has_program)) &&
        program_from_csv(r.program, program, o.why) != 0) {
        o.why = "program " + o.why;
        return o;
    }
    if (r.kind == K::program_run && (r.cycles < 0 || r.cycles > 9)) {
        o.why = "cycles must be 0-9";
        return o;
    }
    std::strcpy(PreSetData.loc, "123456789");
    switch (r.kind) {
    case K::preset_read: {
        std::memset(PreSetData.volt, 0, sizeof PreSetData.volt);
        std::memset(PreSetData.curr, 0, sizeof PreSetData.curr);
        GETM0();
        std::string j = "\"presets\":[";
        int missing = 0;
        for (int i = 0; i < 9; ++i) {
            if (i)
                j += ",";
            if (std::strlen(PreSetData.volt[i]) != 3 || std::strlen(PreSetData.curr[i]) != 3) {
                ++missing;
                j += "null";
                continue;
            }
            j += fmt("{\"voltage_V\":%.1f,\"current_A\":%.2f}", volts(PreSetData.volt[i]), amperes(PreSetData.curr[i]));
        }
        o.json = j + "]";
        if (missing)
            o.why = std::to_string(missing) + " of the nine memories did not come back";
        break;
    }
    case K::preset_recall:
        if (!taken(RUNM(m - 1), "RUNM" + std::to_string(m), o.why))
            break;
        // What the memory made the setting, from the supply itself.
        if (!take_set_point())
            o.why = "the supply did not tell its new setting";
        set_point_now(o);
        o.json = "\"memory\":" + std::to_string(m);
        break;
    case K::preset_store:
        std::memcpy(PreSetData.volt[m - 1], vcode, 4);
        std::memcpy(PreSetData.curr[m - 1], ccode, 4);
        if (!taken(PROM(m - 1), "PROM" + std::to_string(m) + vcode + ccode, o.why))
            break;
        o.json = "\"memory\":" + std::to_string(m) + "," +
                 fmt("\"voltage_V\":%.1f,\"current_A\":%.2f", volts(vcode), amperes(ccode));
        break;
    case K::program_read:
        std::memset(&ProgData, 0, sizeof ProgData);
        GETP();
        if (!program_whole())
            o.why = "the supply's program did not come back whole";
        else
            o.json = program_json();
        break;
    case K::program_put:
    case K::program_run:
        if (r.kind == K::program_put || r.has_program) {
            ProgData = program;
            // The first step not taken ends it: the rest is not sent, nor is it run.
            int i = 0;
            while (i < 10 && taken(PROP(i), "PROP" + std::to_string(i), o.why))
                ++i;
            if (i < 10) {
                o.why += i == 0 ? "; no step written"
                                : "; steps 0-" + std::to_string(i - 1) + " written, " + std::to_string(i) + "-9 not";
                break;
            }
        }
        if (r.kind == K::program_run) {
            if (!taken(RUNP(static_cast<char>('0' + r.cycles)), "RUNP" + std::to_string(r.cycles), o.why))
                break;
            o.json = "\"cycles\":" + std::to_string(r.cycles);
        }
        break;
    case K::program_stop:
        taken(STOP(), "STOP", o.why);
        break;
    case K::set_point:
        o.why = "not a request of this kind";
        return o;
    }
    if (device_lost())
        o.why = "the device was lost";
    o.ok = o.why.empty();
    return o;
}

} // namespace actions
