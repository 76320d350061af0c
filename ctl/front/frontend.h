// SPDX-License-Identifier: GPL-3.0-or-later
// What the server's front ends (SCPI's answers at hand, the metrics, MQTT, the page) see of a
// supply and how they ask for a change. Each supply's device fills a Snapshot after every
// exchange on its own thread; the loop takes copies. A front end never touches the serial
// line and never blocks the loop.
#pragma once

#include <cstdint>
#include <string>

namespace frontend {

// One snapshot type for every front end. Times are Unix time in seconds, 0 for never.
struct Snapshot {
    std::string name;            // --name: a label, and a part of every MQTT topic
    std::string device;          // the serial device's path, or "simulated"
    std::string version;         // the program's version

    // The supply's connection: it answers; it is silent (no echo came); the device is gone.
    // since_unix_s: when it last changed. A silent supply is tried at most every
    // silent_retry_s; a lost device is looked for every 250 ms.
    enum Link { starting, answering, silent, lost };
    Link link = starting;
    double since_unix_s = 0;
    // Until then a silent supply is not tried again: a question is answered from what is
    // known (there is no reading) without waiting for the supply's turn.
    double quiet_until_unix_s = 0;
    bool answers() const { return link == answering; }

    // The last fresh reading. fresh: the last poll got a reading; when it did not, the
    // values below are the last good ones and no front end may show them as current.
    bool have_reading = false;   // a reading was ever taken from this supply
    bool fresh = false;
    double reading_unix_s = 0;   // when the last fresh reading was taken
    uint64_t readings = 0;       // fresh readings since the start (tells a new one)
    double voltage_V = 0, current_A = 0;
    bool constant_current = false;
    bool program_running = false;
    // A change was sent after the last reading: the output may no longer be what it says.
    bool changed_since_reading = false;

    // The supply's stored setting and its limits, as this supply confirmed them since it
    // came (back): have_ false while unknown (a supply back after a loss is read again). A
    // known value is current only while the supply answers (set_point_current()).
    bool have_set_point = false;
    double set_voltage_V = 0, set_current_A = 0;
    double set_point_unix_s = 0;   // when it was last confirmed
    bool have_limits = false;
    double limit_voltage_V = 0, limit_current_A = 0;
    bool set_point_current() const { return have_set_point && answers(); }
    bool limits_current() const { return have_limits && answers(); }

    // Under remote control (SESS sent and not given back with SYST:LOC or local).
    bool remote = false;
    // How many times the supply came back after a loss (each may be another supply).
    uint64_t returns = 0;
    // How often the supply is polled, in seconds (--interval).
    double interval_s = 1;

    // Integrated over consecutive fresh readings (trapezoids; not across a failed poll),
    // since the server started.
    double charge_C = 0, energy_J = 0;

    // Failed exchanges by kind, since the start.
    uint64_t failed_readings = 0;     // a poll (GETD) without a usable reply
    uint64_t failed_set_points = 0;   // GEEP without a usable reply
    uint64_t device_losses = 0;       // the device went away (a pulled adapter)

    bool device_lost_now = false;     // the device is gone at the last poll
};

// A new set-point from outside. The texts are as received (they may be anything); the core
// checks them like every other value before anything is sent, both before either is sent.
struct SetRequest {
    bool has_voltage = false, has_current = false;
    std::string voltage, current;   // volts, amperes, as decimal text

    // Beside a new set-point, the other changes a front end may ask for. memory, voltage
    // and current are checked like the set-point's; program is the text of a program
    // file in CSV (step,voltage_V,current_A,minutes,seconds), checked value by value.
    enum Kind { set_point, preset_read, preset_recall, preset_store, program_read, program_put, program_run, program_stop };
    Kind kind = set_point;
    std::string memory;             // 1-9, as received
    int cycles = 1;                 // program_run: 0-9 (0 until stopped)
    bool has_program = false;       // program_run: put program first
    std::string program;
    // program_run while a program runs: refused unless the caller asked to replace it.
    bool replace_running = false;
};

struct SetOutcome {
    bool ok = false;
    std::string why;                // one line, when refused or failed
    double voltage_V = 0, current_A = 0;   // the set-point that now holds

    // What the other kinds give back, as JSON object members ("presets":[...] etc.), or "".
    std::string json;
};

} // namespace frontend
