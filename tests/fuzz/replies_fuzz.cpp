// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzzes the reply drain and the parsing of every query (GETD, GMAX, GEEP, GETM0, GETP):
// the input is a run of commands, each chosen by one byte, and the supply's bytes that
// reach the ring through com_int while they run (see fake_supply.h). After every command:
// - no slot of the records holds more than its digits plus NUL;
// - a record changes only by the command that owns it, and only from a complete reply line
//   (a CR-ended line that entered the ring whole) of exactly its reply's length;
// - a successful probe leaves limits that are three-digit codes.
#include "protocol/COMPORT.h"
#include "protocol/DEVICE.h"
#include "serial/SERIAL.h"
#include "tests/fuzz/fake_supply.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

Supply PSU;   // the supply of this program: Ser_Com and the design's names are its

namespace {

struct Records {
    NormRec norm, temp_norm;
    ProgRec prog, temp_prog;
    PreSetRec preset;
    char voltmax[4], currmax[4];
    float vmax, cmax;
    char svolt[20], scurr[20];
    int16_t edited;
};

Records snapshot() {
    Records r;
    std::memcpy(&r.norm, &NormData, sizeof r.norm);
    std::memcpy(&r.temp_norm, &temp_normdata, sizeof r.temp_norm);
    std::memcpy(&r.prog, &ProgData, sizeof r.prog);
    std::memcpy(&r.temp_prog, &temp_progdata, sizeof r.temp_prog);
    std::memcpy(&r.preset, &PreSetData, sizeof r.preset);
    std::memcpy(r.voltmax, VOLTMAX, 4);
    std::memcpy(r.currmax, CURRMAX, 4);
    r.vmax = VMAX;
    r.cmax = CMAX;
    std::memcpy(r.svolt, SVOLT, 20);
    std::memcpy(r.scurr, SCURR, 20);
    r.edited = edited;
    return r;
}

[[noreturn]] void fail(const char* command, const char* what) {
    std::fprintf(stderr, "\n%s: %s\n", command, what);
    const std::string& a = fake_supply::accepted();
    std::fprintf(stderr, "ring received %zu bytes:", a.size());
    for (unsigned char c : a)
        std::fprintf(stderr, " %02x", c);
    std::fprintf(stderr, "\n");
    std::abort();
}

// Is there a complete line of four characters, `lead` and then `code`?
bool lead_is(char lead, const char* code) {
    for (const std::string& line : fake_supply::complete_lines())
        if (line.size() == 4 && line[0] == lead && line.compare(1, 3, code, 3) == 0)
            return true;
    return false;
}

// Is there a complete line of exactly `length` characters whose characters from `at`
// on are the `n` bytes of `field`?
bool from_line(const char* field, size_t at, size_t n, size_t length) {
    for (const std::string& line : fake_supply::complete_lines())
        if (line.size() == length && line.compare(at, n, field, n) == 0)
            return true;
    return false;
}

bool digits3(const char* code) {
    for (int i = 0; i < 3; ++i)
        if (code[i] < '0' || code[i] > '9')
            return false;
    return code[3] == 0;
}

// A code no more than percent % of the limit (any code while no limit is known: no code, or 0).
bool within(const char* code, const char* limit, int percent = 100) {
    const int top = digits3(limit) ? std::atoi(limit) : 0;
    return top == 0 || std::atoi(code) * 100 <= top * percent;
}

// The mode is the digit at 6 of the same line, 0-3 (a line with anything else there is not
// used); a meter may read a little over the limits, no more than 10 %.
bool reading_from_line(const NormRec& r) {
    if (!within(r.volt, VOLTMAX, 110) || !within(r.curr, CURRMAX, 110))
        return false;
    for (const std::string& line : fake_supply::complete_lines()) {
        if (line.size() != 7 || line.compare(0, 3, r.volt, 3) || line.compare(3, 3, r.curr, 3))
            continue;
        const char m = line[6];
        if (m >= '0' && m <= '3' && r.mode == m - '0')
            return true;
    }
    return false;
}

// Stored values are within the limits.
bool preset_from_line(int k) {
    if (!within(PreSetData.volt[k], VOLTMAX) || !within(PreSetData.curr[k], CURRMAX))
        return false;
    for (const std::string& line : fake_supply::complete_lines())
        if (line.size() == 6 && !line.compare(0, 3, PreSetData.volt[k], 3) &&
            !line.compare(3, 3, PreSetData.curr[k], 3))
            return true;
    return false;
}

// Led by the step's digit; seconds 00-59.
bool step_from_line(int s) {
    if (!within(ProgData.volt[s], VOLTMAX) || !within(ProgData.curr[s], CURRMAX) ||
        std::atoi(ProgData.sec[s]) > 59)
        return false;
    for (const std::string& line : fake_supply::complete_lines())
        if (line.size() == 11 && line[0] == '0' + s && !line.compare(1, 3, ProgData.volt[s], 3) &&
            !line.compare(4, 3, ProgData.curr[s], 3) && !line.compare(7, 2, ProgData.min[s], 2) &&
            !line.compare(9, 2, ProgData.sec[s], 2))
            return true;
    return false;
}

// Records the command does not own are byte-for-byte as before it.
void check_untouched(const char* cmd, const Records& b, const Records& a, bool norm, bool limits,
                     bool setpoints, bool presets, bool program) {
    if (!norm && std::memcmp(&a.norm, &b.norm, sizeof a.norm))
        fail(cmd, "changed NormData");
    if (!limits && (std::memcmp(a.voltmax, b.voltmax, 4) || std::memcmp(a.currmax, b.currmax, 4) ||
                    std::memcmp(&a.vmax, &b.vmax, sizeof a.vmax) ||
                    std::memcmp(&a.cmax, &b.cmax, sizeof a.cmax)))
        fail(cmd, "changed the limits");
    if (!setpoints && (std::memcmp(a.svolt, b.svolt, 20) || std::memcmp(a.scurr, b.scurr, 20)))
        fail(cmd, "changed SVOLT/SCURR");
    if (!presets && std::memcmp(&a.preset, &b.preset, sizeof a.preset))
        fail(cmd, "changed PreSetData");
    if (!program && std::memcmp(&a.prog, &b.prog, sizeof a.prog))
        fail(cmd, "changed ProgData");
    if (std::memcmp(&a.temp_norm, &b.temp_norm, sizeof a.temp_norm) ||
        std::memcmp(&a.temp_prog, &b.temp_prog, sizeof a.temp_prog) || a.edited != b.edited)
        fail(cmd, "changed a record no command writes");
}

// No slot holds more than its digits plus NUL.
void check_slots(const char* cmd) {
    if (NormData.volt[3] || NormData.curr[3])
        fail(cmd, "NormData slot overrun");
    if (NormData.mode < 0 || NormData.mode > 3)
        fail(cmd, "NormData.mode is not a status digit 0-3");
    for (int i = 0; i < 9; ++i)
        if (PreSetData.volt[i][3] || PreSetData.curr[i][3])
            fail(cmd, "PreSetData slot overrun");
    if (std::strcmp(PreSetData.loc, "123456789"))
        fail(cmd, "PreSetData.loc changed");
    for (int i = 0; i < 10; ++i)
        if (ProgData.volt[i][3] || ProgData.curr[i][3] || ProgData.min[i][2] || ProgData.sec[i][2])
            fail(cmd, "ProgData slot overrun");
    if (VOLTMAX[3] || CURRMAX[3])
        fail(cmd, "limit slot overrun");
    if (strnlen(SVOLT, sizeof SVOLT) > 3 || strnlen(SCURR, sizeof SCURR) > 3)
        fail(cmd, "SVOLT/SCURR hold more than a code");
}

// Limits that changed came from a complete GMAX line.
void check_limits_from_line(const char* cmd) {
    if (std::strcmp(VOLTMAX, "000") || std::strcmp(CURRMAX, "000")) {
        bool found = false;
        for (const std::string& line : fake_supply::complete_lines())
            found = found || (line.size() == 6 && !line.compare(0, 3, VOLTMAX, 3) &&
                              !line.compare(3, 3, CURRMAX, 3));
        if (!found)
            fail(cmd, "the limits are neither 000 nor from a complete line");
    }
}

void run_command(int which) {
    const Records b = snapshot();
    // A supply found absent is probed before its next command: its limits may then change.
    const uint32_t returns = supply_returns;
    const char* cmd = "";
    int16_t probe = -1;
    switch (which) {
    case 0: cmd = "GETD"; GETD(); break;
    case 1: cmd = "GMAX"; probe = GMAX(); break;
    case 2: cmd = "GEEP"; GEEP(); break;
    case 3: cmd = "GETM0"; GETM0(); break;
    default: cmd = "GETP"; GETP(); break;
    }
    const Records a = snapshot();
    const bool reprobed = supply_returns != returns;
    if (reprobed)
        check_limits_from_line(cmd);
    if (std::getenv("ZULAN_FUZZ_TRACE"))
        std::fprintf(stderr, "%s -> reading %.3s %.3s %d, limits %.3s %.3s, set %.3s %.3s, "
                     "preset 0 %.3s %.3s, step 0 %.3s %.3s %.2s %.2s, step 9 %.3s\n", cmd,
                     NormData.volt, NormData.curr, NormData.mode, VOLTMAX, CURRMAX, SVOLT, SCURR,
                     PreSetData.volt[0], PreSetData.curr[0], ProgData.volt[0], ProgData.curr[0],
                     ProgData.min[0], ProgData.sec[0], ProgData.volt[9]);
    check_slots(cmd);
    if (Ser_Com.startbuf.load() >= RING_SIZE || Ser_Com.endbuf.load() >= RING_SIZE)
        fail(cmd, "ring index out of range");
    switch (which) {
    case 0:
        check_untouched(cmd, b, a, true, reprobed, false, false, false);
        if (std::memcmp(&a.norm, &b.norm, sizeof a.norm) && !reading_from_line(NormData))
            fail(cmd, "NormData changed, but not from a complete status line");
        break;
    case 1:
        check_untouched(cmd, b, a, false, true, false, false, false);
        check_limits_from_line(cmd);
        if (probe == 0 && (!digits3(VOLTMAX) || !digits3(CURRMAX) || !(VMAX >= 0.1f) ||
                           !(VMAX <= 99.9f) || !(CMAX >= 0.01f) || !(CMAX <= 9.99f)))
            fail(cmd, "the probe succeeded with limits that are not three-digit codes");
        if (probe != 0 && probe != 1)
            fail(cmd, "the probe's result is neither 0 nor 1");
        break;
    case 2:
        check_untouched(cmd, b, a, false, reprobed, true, false, false);
        if (std::memcmp(a.svolt, b.svolt, 20) &&
            (!from_line(SVOLT, 1, 3, 4) || !lead_is('V', SVOLT) || !within(SVOLT, VOLTMAX)))
            fail(cmd, "SVOLT changed, but not from a complete V line within the limit");
        if (std::memcmp(a.scurr, b.scurr, 20) &&
            (!from_line(SCURR, 1, 3, 4) || !lead_is('C', SCURR) || !within(SCURR, CURRMAX)))
            fail(cmd, "SCURR changed, but not from a complete C line within the limit");
        break;
    case 3:
        check_untouched(cmd, b, a, false, reprobed, false, true, false);
        for (int k = 0; k < 9; ++k)
            if ((std::memcmp(a.preset.volt[k], b.preset.volt[k], 4) ||
                 std::memcmp(a.preset.curr[k], b.preset.curr[k], 4)) &&
                !preset_from_line(k))
                fail(cmd, "a preset changed, but not from one complete line");
        break;
    default:
        check_untouched(cmd, b, a, false, reprobed, false, false, true);
        for (int s = 0; s < 10; ++s)
            if ((std::memcmp(a.prog.volt[s], b.prog.volt[s], 4) ||
                 std::memcmp(a.prog.curr[s], b.prog.curr[s], 4) ||
                 std::memcmp(a.prog.min[s], b.prog.min[s], 3) ||
                 std::memcmp(a.prog.sec[s], b.prog.sec[s], 3)) &&
                !step_from_line(s))
                fail(cmd, "a program step changed, but not from one complete line");
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (Ser_Com.setup(1, 9600, 0, 8, 1) != 0) {
        std::fprintf(stderr, "the fake serial device did not open\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The state of a program that has just started, with an empty ring.
    std::memset(&NormData, 0, sizeof NormData);
    std::memset(&temp_normdata, 0, sizeof temp_normdata);
    std::memset(&ProgData, 0, sizeof ProgData);
    std::memset(&temp_progdata, 0, sizeof temp_progdata);
    std::memset(&PreSetData, 0, sizeof PreSetData);
    std::strcpy(PreSetData.loc, "123456789");
    std::memset(VOLTMAX, 0, sizeof VOLTMAX);
    std::memset(CURRMAX, 0, sizeof CURRMAX);
    VMAX = CMAX = 0;
    std::memset(SVOLT, 0, sizeof SVOLT);
    std::memset(SCURR, 0, sizeof SCURR);
    edited = 0;
    Ser_Com.startbuf.store(0);
    Ser_Com.endbuf.store(0);
    Ser_Com.SError.store(0);
    fake_supply::load(data, size);

    uint8_t choice = 0;
    for (int n = 0; n < 8 && fake_supply::take(choice); ++n)
        run_command(choice % 5);
    return 0;
}
