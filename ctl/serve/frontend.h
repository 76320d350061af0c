// SPDX-License-Identifier: GPL-3.0-or-later
// What the server's front ends (metrics, MQTT) see of the supply and how they ask for a
// change. The core that owns the supply fills a Snapshot after every poll and takes the
// SetRequests in turn; a front end never touches the serial line and never blocks the loop.
#pragma once

#include <cstdint>
#include <string>

namespace frontend {

struct Snapshot {
    std::string name;            // --name: a label, and a part of every MQTT topic
    std::string device;          // the serial device's path, or "simulated"
    std::string version;         // the program's version

    // The last fresh reading. fresh: the last poll got a reading; when it did not, the
    // values below are the last good ones and no front end may show them as current.
    bool have_reading = false;   // a reading was ever taken
    bool fresh = false;
    double reading_unix_s = 0;   // when the last fresh reading was taken (Unix time, s)
    uint64_t readings = 0;       // fresh readings since the start (tells a new one)
    double voltage_V = 0, current_A = 0;
    bool constant_current = false;
    bool program_running = false;

    bool have_set_point = false; // the supply's stored setting is known
    double set_voltage_V = 0, set_current_A = 0;
    double limit_voltage_V = 0, limit_current_A = 0;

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
};

struct SetOutcome {
    bool ok = false;
    std::string why;                // one line, when refused or failed
    double voltage_V = 0, current_A = 0;   // the set-point that now holds

    // What the other kinds give back, as JSON object members ("presets":[...] etc.), or "".
    std::string json;
};

} // namespace frontend
