// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/front/vocabulary.h"

#include "ctl/json.h"
#include "ctl/say.h"

#include <algorithm>
#include <cstdio>

namespace vocabulary {

// The text is cut at 47 characters, far more than a Unix time with three decimals or a supply's
// value needs. v must be finite: printf writes nan or inf as words, which JSON has no number for.
std::string number(const char* format, double v) {
    char b[48];
    std::snprintf(b, sizeof b, format, v);
    return b;
}

// Doesn't look at have_reading, so the caller must, as the page's state does. The power comes from
// the unrounded volts and amperes: 12.5 V at 0.5 A gives 6.250.
std::string reading(const frontend::Snapshot& s) {
    return ",\"t\":" + number("%.3f", s.reading_unix_s) + ",\"time\":" + json_string(iso_time(s.reading_unix_s)) +
           ",\"voltage_V\":" + number("%.1f", s.voltage_V) + ",\"current_A\":" + number("%.2f", s.current_A) +
           ",\"power_W\":" + number("%.3f", s.voltage_V * s.current_A) + ",\"mode\":\"" +
           (s.constant_current ? "CC" : "CV") + "\",\"running\":" + (s.program_running ? "true" : "false");
}

namespace {
// A voltage and a current under the keys of now, and of the last release beside them.
std::string pair(const char* volt_key, const char* amp_key, const char* old_volt, const char* old_amp, double volts,
                 double amperes, bool old_keys) {
    // Each value is formatted once, so an old key carries exactly the text of the new one.
    const std::string v = number("%.1f", volts), i = number("%.2f", amperes);
    std::string j = std::string(",\"") + volt_key + "\":" + v + ",\"" + amp_key + "\":" + i;
    if (old_keys)
        j += std::string(",\"") + old_volt + "\":" + v + ",\"" + old_amp + "\":" + i;
    return j;
}
} // namespace

std::string set_point(double volts, double amperes, bool old_keys) {
    return pair("voltage_set_V", "current_set_A", "set_voltage_V", "set_current_A", volts, amperes, old_keys);
}

std::string limits(double volts, double amperes, bool old_keys) {
    return pair("voltage_max_V", "current_max_A", "limit_voltage_V", "limit_current_A", volts, amperes, old_keys);
}

// 3600 C are 1 Ah and 3600 J are 1 Wh: a charge of 1800 C is written as 0.500000.
std::string totals(const frontend::Snapshot& s) {
    return ",\"charge_Ah\":" + number("%.6f", s.charge_C / 3600) + ",\"energy_Wh\":" + number("%.6f", s.energy_J / 3600);
}

bool read_set_point(const std::map<std::string, std::string>& members, const std::map<std::string, bool>& strings,
                    frontend::SetRequest& r, std::string& why) {
    r = {};
    r.kind = frontend::SetRequest::set_point;
    // The map yields the keys in sorted order, so with {"voltage": 5, "x": 1} the voltage is
    // already stored when x is refused. Each refusal in the loop therefore empties r again, and no
    // caller gets half a change.
    for (const auto& [key, value] : members) {
        const bool voltage = key == "voltage_set_V" || key == "voltage";
        if (!voltage && key != "current_set_A" && key != "current") {
            why = "unknown key " + json_string(key) +
                  " (only \"voltage_set_V\" and \"current_set_A\", or the older \"voltage\" and \"current\")";
            r = {};
            return false;
        }
        const auto s = strings.find(key);
        const bool is_string = s != strings.end() && s->second;
        // Skipped before the check for a value given twice, so {"voltage": null, "voltage_set_V":
        // 5} passes. The string "null" isn't skipped: it goes on as text for the core to judge.
        if (!is_string && value == "null")
            continue;
        bool& has = voltage ? r.has_voltage : r.has_current;
        if (has) {
            why = voltage ? "the voltage given twice (voltage_set_V and voltage)"
                          : "the current given twice (current_set_A and current)";
            r = {};
            return false;
        }
        // A number as written, or a string of plain text; the core reads either as a number.
        const bool plain = is_string ? value.find_first_of("\"\\") == std::string::npos &&
                                           std::none_of(value.begin(), value.end(),
                                                        [](char c) { return static_cast<unsigned char>(c) < 0x20; })
                                     : value.find_first_not_of("+-0123456789.eE") == std::string::npos;
        if (value.size() > 32) {
            why = std::string("the ") + (voltage ? "voltage" : "current") + " is longer than 32 characters";
            r = {};
            return false;
        }
        // For an unquoted value only the characters are checked, not the number's form: 1e1
        // passes, and so does 1-2, but true is refused here.
        if (value.empty() || !plain) {
            why = is_string ? "a value is not a plain string" : "a value is neither a number nor a string";
            r = {};
            return false;
        }
        has = true;
        (voltage ? r.voltage : r.current) = value;
    }
    // Reached with {} and also when each value given was null.
    if (!r.has_voltage && !r.has_current) {
        why = "neither \"voltage_set_V\" nor \"current_set_A\" given";
        return false;
    }
    return true;
}

bool read_set_point(const std::string& body, frontend::SetRequest& r, std::string& why) {
    std::map<std::string, std::string> members;
    std::map<std::string, bool> strings;
    // The parse fails both for text that is no flat object and for a repeated key. The second
    // pass, which ignores the members, tells the two apart for the message.
    if (!json::members(body, members, &strings)) {
        r = {};
        const bool object = json::flat_object(body, [](std::string_view, const json::Value&) {});
        why = object ? "a key given twice" : "not a JSON object such as {\"voltage_set_V\": 12.5, \"current_set_A\": 0.5}";
        return false;
    }
    return read_set_point(members, strings, r, why);
}

} // namespace vocabulary
