// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/front/metrics.h"

#include <cstdio>

namespace metrics {
namespace {

// One family: its samples, each supply's in turn; written only when it has one.
struct Family {
    const char* name;
    const char* type;
    const char* help;
    // Finished sample lines, gathered across supplies so that one family stays in one block; while
    // it is empty, write() leaves the family out, headers included.
    std::string samples;

    // Appends one line, such as zulan_up{name="a",device="b"} 1. labels must already be escaped
    // and not empty, since extra is joined to it with a comma; format must take exactly one
    // double.
    void sample(const std::string& labels, double value, const char* extra = nullptr, const char* format = "%.10g") {
        char number[64];
        std::snprintf(number, sizeof number, format, value);
        samples += name;
        samples += '{';
        samples += labels;
        if (extra) {
            samples += ',';
            samples += extra;
        }
        samples += "} ";
        samples += number;
        samples += '\n';
    }
    // HELP and TYPE come once, ahead of the family's samples, as the Prometheus text format wants
    // them.
    void write(std::string& out) const {
        if (samples.empty())
            return;
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
        out += samples;
    }
};

} // namespace

// Escapes the three characters that would break a quoted label value: a"b becomes a\"b, and a
// newline becomes a backslash and an n. Each source character is looked at once, so added
// backslashes are not escaped again.
std::string label_value(const std::string& text) {
    std::string v;
    for (char c : text) {
        if (c == '\\')
            v += "\\\\";
        else if (c == '"')
            v += "\\\"";
        else if (c == '\n')
            v += "\\n";
        else
            v += c;
    }
    return v;
}

// Fills the families supply by supply, then writes them family by family. With no supplies each
// family stays empty and the result is "".
std::string exposition(const std::vector<frontend::Snapshot>& supplies) {
    Family up{"zulan_up", "gauge", "1 while the last poll of the supply got a fresh reading, else 0", {}};
    Family stamp{"zulan_last_reading_timestamp_seconds", "gauge", "when the last fresh reading was taken (Unix time)", {}};
    Family volts{"zulan_output_voltage_volts", "gauge", "output voltage", {}};
    Family amps{"zulan_output_current_amperes", "gauge", "output current", {}};
    Family watts{"zulan_output_power_watts", "gauge", "output power", {}};
    Family cc{"zulan_output_constant_current", "gauge", "1 in constant-current regulation (C.C.), 0 in C.V.", {}};
    Family running{"zulan_program_running", "gauge", "1 while the supply runs its stored program", {}};
    Family set_v{"zulan_setpoint_voltage_volts", "gauge", "voltage set-point", {}};
    Family set_i{"zulan_setpoint_current_amperes", "gauge", "current set-point", {}};
    Family max_v{"zulan_limit_voltage_volts", "gauge", "the supply's maximum voltage", {}};
    Family max_i{"zulan_limit_current_amperes", "gauge", "the supply's maximum current", {}};
    Family charge{"zulan_output_charge_coulombs_total", "counter", "charge delivered since the server started", {}};
    Family energy{"zulan_output_energy_joules_total", "counter", "energy delivered since the server started", {}};
    Family failures{"zulan_exchange_failures_total", "counter", "failed exchanges with the supply, by kind", {}};
    for (const frontend::Snapshot& s : supplies) {
        // These labels tell one supply's series from another's, so no two supplies may share both
        // name and device.
        const std::string labels = "name=\"" + label_value(s.name) + "\",device=\"" + label_value(s.device) + "\"";
        // A reading that is no longer fresh counts as none here: zulan_up goes to 0 and the
        // measured values are left out rather than repeated.
        const bool current = s.have_reading && s.fresh;
        up.sample(labels, current ? 1 : 0);
        // Kept after the reading goes stale, so that its age can be worked out. The format
        // matters: the default's ten significant digits would turn 1700000000.25 into 1700000000,
        // while this one gives 1700000000.250.
        if (s.have_reading)
            stamp.sample(labels, s.reading_unix_s, nullptr, "%.3f");
        if (current) {
            volts.sample(labels, s.voltage_V);
            amps.sample(labels, s.current_A);
            // Power is derived from the same snapshot's voltage and current: 12 V at 2 A gives 24.
            watts.sample(labels, s.voltage_V * s.current_A);
            cc.sample(labels, s.constant_current ? 1 : 0);
            running.sample(labels, s.program_running ? 1 : 0);
        }
        // What the supply there confirmed, while it answers: a supply lost or silent may come
        // back as another one.
        if (s.set_point_current()) {
            set_v.sample(labels, s.set_voltage_V);
            set_i.sample(labels, s.set_current_A);
        }
        if (s.limits_current()) {
            max_v.sample(labels, s.limit_voltage_V);
            max_i.sample(labels, s.limit_current_A);
        }
        // The counters are written whatever the state of the supply, so their series go on through
        // an outage.
        charge.sample(labels, s.charge_C);
        energy.sample(labels, s.energy_J);
        // One family with three series per supply, told apart by the kind label.
        failures.sample(labels, static_cast<double>(s.failed_readings), "kind=\"reading\"");
        failures.sample(labels, static_cast<double>(s.failed_set_points), "kind=\"set_point\"");
        failures.sample(labels, static_cast<double>(s.device_losses), "kind=\"device_lost\"");
    }
    std::string out;
    // This list sets the order of the output; a new family must be added here too, or its samples
    // are never written.
    for (const Family* f : {&up, &stamp, &volts, &amps, &watts, &cc, &running, &set_v, &set_i, &max_v, &max_i, &charge,
                            &energy, &failures})
        f->write(out);
    return out;
}

std::string exposition(const frontend::Snapshot& s) { return exposition(std::vector<frontend::Snapshot>{s}); }

// The method is checked before the path, so a POST to an unknown path gets 405, not 404. HEAD is
// given the same body as GET.
http::Response answer(const std::vector<frontend::Snapshot>& supplies, const std::string& method,
                      const std::string& path) {
    http::Response r;
    if (method != "GET" && method != "HEAD") {
        r.status = 405;
        r.allow = "GET, HEAD";
        r.body = "only GET and HEAD\n";
        return r;
    }
    if (path == "/metrics") {
        // The version parameter names the Prometheus text format that exposition() writes, so the
        // two must change together.
        r.content_type = "text/plain; version=0.0.4; charset=utf-8";
        r.body = exposition(supplies);
    } else if (path == "/") {
        r.body = "zulctl serve: the metrics are at /metrics\n";
    } else {
        r.status = 404;
        r.body = "not found: the metrics are at /metrics\n";
    }
    return r;
}

} // namespace metrics
