// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/front/metrics.h"

#include <cstdio>

namespace metrics {
namespace {

struct Writer {
    std::string out;
    std::string labels;   // name="...",device="..."

    void family(const char* name, const char* type, const char* help) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    }
    void sample(const char* name, double value, const char* extra = nullptr, const char* format = "%.10g") {
        char number[64];
        std::snprintf(number, sizeof number, format, value);
        out += name;
        out += '{';
        out += labels;
        if (extra) {
            out += ',';
            out += extra;
        }
        out += "} ";
        out += number;
        out += '\n';
    }
    void gauge(const char* name, const char* help, double value) {
        family(name, "gauge", help);
        sample(name, value);
    }
};

} // namespace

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

std::string exposition(const frontend::Snapshot& s) {
    Writer w;
    w.labels = "name=\"" + label_value(s.name) + "\",device=\"" + label_value(s.device) + "\"";
    const bool current = s.have_reading && s.fresh;
    w.gauge("zulan_up", "1 while the last poll of the supply got a fresh reading, else 0", current ? 1 : 0);
    if (s.have_reading) {
        w.family("zulan_last_reading_timestamp_seconds", "gauge", "when the last fresh reading was taken (Unix time)");
        w.sample("zulan_last_reading_timestamp_seconds", s.reading_unix_s, nullptr, "%.3f");
    }
    if (current) {
        w.gauge("zulan_output_voltage_volts", "output voltage", s.voltage_V);
        w.gauge("zulan_output_current_amperes", "output current", s.current_A);
        w.gauge("zulan_output_power_watts", "output power", s.voltage_V * s.current_A);
        w.gauge("zulan_output_constant_current", "1 in constant-current regulation (C.C.), 0 in C.V.",
                s.constant_current ? 1 : 0);
        w.gauge("zulan_program_running", "1 while the supply runs its stored program", s.program_running ? 1 : 0);
    }
    // What the supply there confirmed, while it answers: a supply lost or silent may come
    // back as another one.
    if (s.set_point_current()) {
        w.gauge("zulan_setpoint_voltage_volts", "voltage set-point", s.set_voltage_V);
        w.gauge("zulan_setpoint_current_amperes", "current set-point", s.set_current_A);
    }
    if (s.limits_current()) {
        w.gauge("zulan_limit_voltage_volts", "the supply's maximum voltage", s.limit_voltage_V);
        w.gauge("zulan_limit_current_amperes", "the supply's maximum current", s.limit_current_A);
    }
    w.family("zulan_output_charge_coulombs_total", "counter", "charge delivered since the server started");
    w.sample("zulan_output_charge_coulombs_total", s.charge_C);
    w.family("zulan_output_energy_joules_total", "counter", "energy delivered since the server started");
    w.sample("zulan_output_energy_joules_total", s.energy_J);
    w.family("zulan_exchange_failures_total", "counter", "failed exchanges with the supply, by kind");
    w.sample("zulan_exchange_failures_total", static_cast<double>(s.failed_readings), "kind=\"reading\"");
    w.sample("zulan_exchange_failures_total", static_cast<double>(s.failed_set_points), "kind=\"set_point\"");
    w.sample("zulan_exchange_failures_total", static_cast<double>(s.device_losses), "kind=\"device_lost\"");
    return w.out;
}

http::Response answer(const frontend::Snapshot& s, const std::string& method, const std::string& path) {
    http::Response r;
    if (method != "GET" && method != "HEAD") {
        r.status = 405;
        r.allow = "GET, HEAD";
        r.body = "only GET and HEAD\n";
        return r;
    }
    if (path == "/metrics") {
        r.content_type = "text/plain; version=0.0.4; charset=utf-8";
        r.body = exposition(s);
    } else if (path == "/") {
        r.body = "zulctl serve: the metrics are at /metrics\n";
    } else {
        r.status = 404;
        r.body = "not found: the metrics are at /metrics\n";
    }
    return r;
}

} // namespace metrics
