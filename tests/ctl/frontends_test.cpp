// SPDX-License-Identifier: GPL-3.0-or-later
// serve's front ends without a supply: the metrics' text, the MQTT URL, set messages, names
// and credentials files, each as a table of inputs and what must come of them.
#include "ctl/front/http.h"
#include "ctl/front/metrics.h"
#include "ctl/front/mqtt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

frontend::Snapshot fresh_snapshot() {
    frontend::Snapshot s;
    s.name = "rack1";
    s.device = "/dev/serial/by-id/usb-x";
    s.have_reading = s.fresh = true;
    s.reading_unix_s = 1798146465.25;
    s.readings = 3;
    s.voltage_V = 12.5;
    s.current_A = 1.25;
    s.constant_current = true;
    s.link = frontend::Snapshot::answering;
    s.have_set_point = true;
    s.set_voltage_V = 14.4;
    s.set_current_A = 1.25;
    s.have_limits = true;
    s.limit_voltage_V = 30;
    s.limit_current_A = 2.5;
    s.charge_C = 7200;
    s.energy_J = 90000;
    s.failed_readings = 4;
    s.device_losses = 1;
    return s;
}

const char* const labels = "{name=\"rack1\",device=\"/dev/serial/by-id/usb-x\"}";

TEST(Metrics, FreshReadingIsExported) {
    const std::string text = metrics::exposition(fresh_snapshot());
    const std::pair<const char*, const char*> want[] = {
        {"zulan_up", "1"},
        {"zulan_last_reading_timestamp_seconds", "1798146465.250"},
        {"zulan_output_voltage_volts", "12.5"},
        {"zulan_output_current_amperes", "1.25"},
        {"zulan_output_power_watts", "15.625"},
        {"zulan_output_constant_current", "1"},
        {"zulan_program_running", "0"},
        {"zulan_setpoint_voltage_volts", "14.4"},
        {"zulan_setpoint_current_amperes", "1.25"},
        {"zulan_limit_voltage_volts", "30"},
        {"zulan_limit_current_amperes", "2.5"},
        {"zulan_output_charge_coulombs_total", "7200"},
        {"zulan_output_energy_joules_total", "90000"},
    };
    for (const auto& [name, value] : want)
        EXPECT_NE(text.find(std::string("\n") + name + labels + " " + value + "\n"), std::string::npos)
            << name << " " << value << " in\n" << text;
    EXPECT_NE(text.find("zulan_exchange_failures_total{name=\"rack1\",device=\"/dev/serial/by-id/usb-x\",kind=\"reading\"} 4\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find(",kind=\"device_lost\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# TYPE zulan_output_energy_joules_total counter\n"), std::string::npos);
}

TEST(Metrics, StaleOrMissingReadingIsNotCurrent) {
    frontend::Snapshot stale = fresh_snapshot();
    stale.fresh = false;
    frontend::Snapshot never = fresh_snapshot();
    never.have_reading = never.fresh = false;
    for (const auto* s : {&stale, &never}) {
        const std::string text = metrics::exposition(*s);
        EXPECT_NE(text.find(std::string("zulan_up") + labels + " 0\n"), std::string::npos) << text;
        for (const char* gone : {"zulan_output_voltage_volts", "zulan_output_current_amperes", "zulan_output_power_watts",
                                 "zulan_output_constant_current", "zulan_program_running"})
            EXPECT_EQ(text.find(gone), std::string::npos) << gone << " in\n" << text;
        // What the supply holds and what was counted stays.
        EXPECT_NE(text.find("zulan_limit_voltage_volts"), std::string::npos);
        EXPECT_NE(text.find("zulan_output_charge_coulombs_total"), std::string::npos);
    }
    EXPECT_NE(metrics::exposition(stale).find("zulan_last_reading_timestamp_seconds"), std::string::npos);
    EXPECT_EQ(metrics::exposition(never).find("zulan_last_reading_timestamp_seconds"), std::string::npos);
}

// A supply lost or silent may come back as another one, and one back after a loss is read
// again: what it told is not exported as current meanwhile, nor what is not known yet.
TEST(Metrics, WhatTheSupplyThereDidNotConfirmIsLeftOut) {
    const struct {
        const char* name;
        void (*change)(frontend::Snapshot&);
        bool set_point, limits;
    } cases[] = {
        {"answering", [](frontend::Snapshot&) {}, true, true},
        {"silent", [](frontend::Snapshot& s) { s.link = frontend::Snapshot::silent; }, false, false},
        {"device lost", [](frontend::Snapshot& s) { s.link = frontend::Snapshot::lost; }, false, false},
        {"back, set-point not read yet", [](frontend::Snapshot& s) { s.have_set_point = false; }, false, true},
        {"limits not known", [](frontend::Snapshot& s) { s.have_limits = false; }, true, false},
    };
    for (const auto& c : cases) {
        frontend::Snapshot s = fresh_snapshot();
        c.change(s);
        const std::string text = metrics::exposition(s);
        EXPECT_EQ(text.find("zulan_setpoint_voltage_volts") != std::string::npos, c.set_point) << c.name << "\n" << text;
        EXPECT_EQ(text.find("zulan_setpoint_current_amperes") != std::string::npos, c.set_point) << c.name;
        EXPECT_EQ(text.find("zulan_limit_voltage_volts") != std::string::npos, c.limits) << c.name << "\n" << text;
        EXPECT_EQ(text.find("zulan_limit_current_amperes") != std::string::npos, c.limits) << c.name;
    }
}

TEST(Metrics, LabelValuesAreEscaped) {
    const std::pair<std::string, std::string> table[] = {
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"a\nb", "a\\nb"},
    };
    for (const auto& [in, out] : table)
        EXPECT_EQ(metrics::label_value(in), out) << in;
}

TEST(Metrics, OnlyGetAndHeadOfMetrics) {
    const frontend::Snapshot s = fresh_snapshot();
    const struct {
        const char *method, *path;
        int status;
    } table[] = {
        {"GET", "/metrics", 200}, {"HEAD", "/metrics", 200}, {"GET", "/", 200},
        {"GET", "/metrics/", 404}, {"GET", "/../etc/passwd", 404}, {"POST", "/metrics", 405},
        {"PUT", "/metrics", 405}, {"DELETE", "/", 405},
    };
    for (const auto& c : table) {
        const http::Response r = metrics::answer(s, c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        if (c.status == 405) {
            EXPECT_EQ(r.allow, "GET, HEAD") << c.method;
        }
    }
    EXPECT_EQ(metrics::answer(s, "GET", "/metrics").content_type, "text/plain; version=0.0.4; charset=utf-8");
}

TEST(Address, ListenForms) {
    const struct {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } table[] = {
        {"9101", true, "127.0.0.1", 9101},   {"0", true, "127.0.0.1", 0},
        {"0.0.0.0:9101", true, "0.0.0.0", 9101}, {"[::1]:9101", true, "[::1]", 9101},
        {"localhost:80", true, "localhost", 80}, {"", false, "", 0},
        {":9101", false, "", 0},             {"9101:", false, "", 0},
        {"65536", false, "", 0},             {"::1:9101", false, "", 0},
        {"x", false, "", 0},                 {"123456", false, "", 0},
    };
    for (const auto& c : table) {
        std::string host;
        int port = -1;
        EXPECT_EQ(http::split_address(c.text, "127.0.0.1", host, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST(Mqtt, Urls) {
    const struct {
        const char* text;
        bool ok, tls;
        const char* host;
        int port;
    } table[] = {
        {"mqtt://broker", true, false, "broker", 1883},
        {"mqtt://broker/", true, false, "broker", 1883},
        {"mqtts://broker.lab", true, true, "broker.lab", 8883},
        {"mqtt://10.0.0.5:1884", true, false, "10.0.0.5", 1884},
        {"mqtts://[::1]:8884", true, true, "::1", 8884},
        {"mqtt://[::1]", true, false, "::1", 1883},
        {"mqtt://user:secret@broker", false, false, "", 0},
        {"mqtt://user@broker", false, false, "", 0},
        {"http://broker", false, false, "", 0},
        {"broker:1883", false, false, "", 0},
        {"mqtt://", false, false, "", 0},
        {"mqtt://broker:", false, false, "", 0},
        {"mqtt://broker:0", false, false, "", 0},
        {"mqtt://broker:65536", false, false, "", 0},
        {"mqtt://broker:12ab", false, false, "", 0},
        {"mqtt://broker/topic", false, false, "", 0},
        {"mqtt://[::1", false, false, "", 0},
    };
    for (const auto& c : table) {
        mqtt::Url u;
        std::string why;
        EXPECT_EQ(mqtt::parse_url(c.text, u, why), c.ok) << c.text << ": " << why;
        if (c.ok) {
            EXPECT_EQ(u.tls, c.tls) << c.text;
            EXPECT_EQ(u.host, c.host) << c.text;
            EXPECT_EQ(u.port, c.port) << c.text;
        } else {
            EXPECT_FALSE(why.empty()) << c.text;
            EXPECT_EQ(why.find("secret"), std::string::npos) << why;
        }
    }
}

TEST(Mqtt, SetMessages) {
    const struct {
        const char* payload;
        bool ok;
        const char *voltage, *current;   // nullptr: not given
    } table[] = {
        {"{\"voltage\": 12.5}", true, "12.5", nullptr},
        {"{\"current\":\"0.5\"}", true, nullptr, "0.5"},
        {" { \"voltage\" : \"14.4\" , \"current\" : 1.50 } \n", true, "14.4", "1.50"},
        {"{\"voltage\": -1}", true, "-1", nullptr},          // the core refuses it, with the reason
        {"{\"voltage\": 1e1}", true, "1e1", nullptr},        // likewise
        {"{}", false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
        {"12.5", false, nullptr, nullptr},
        {"VOLT 12.5", false, nullptr, nullptr},
        {"[12.5]", false, nullptr, nullptr},
        {"{\"voltage\": 12.5", false, nullptr, nullptr},
        {"{\"voltage\": 12.5} x", false, nullptr, nullptr},
        {"{\"voltage\": 12.5, \"voltage\": 1}", false, nullptr, nullptr},
        {"{\"voltage\": 12.5, \"frob\": 1}", false, nullptr, nullptr},
        {"{\"voltage\": true}", false, nullptr, nullptr},
        {"{\"voltage\": null}", false, nullptr, nullptr},
        {"{\"voltage\": {\"a\": 1}}", false, nullptr, nullptr},
        {"{\"voltage\": \"1\\\"2\"}", false, nullptr, nullptr},
        {"{\"voltage\": \"1\n2\"}", false, nullptr, nullptr},
        {"{\"voltage\" 12.5}", false, nullptr, nullptr},
        {"{\"voltage\": 12.5,}", false, nullptr, nullptr},
        {"{\"voltage\": \"\"}", false, nullptr, nullptr},
    };
    for (const auto& c : table) {
        frontend::SetRequest r;
        std::string why;
        EXPECT_EQ(mqtt::parse_set(c.payload, r, why), c.ok) << c.payload << ": " << why;
        if (!c.ok) {
            EXPECT_FALSE(why.empty()) << c.payload;
            continue;
        }
        EXPECT_EQ(r.has_voltage, c.voltage != nullptr) << c.payload;
        EXPECT_EQ(r.has_current, c.current != nullptr) << c.payload;
        if (c.voltage) {
            EXPECT_EQ(r.voltage, c.voltage) << c.payload;
        }
        if (c.current) {
            EXPECT_EQ(r.current, c.current) << c.payload;
        }
    }
    std::string why;
    frontend::SetRequest r;
    EXPECT_FALSE(mqtt::parse_set("{\"voltage\": \"" + std::string(600, '1') + "\"}", r, why));
}

TEST(Mqtt, NamesAndPrefixes) {
    const struct {
        const char* text;
        bool as_name, as_prefix;
    } table[] = {
        {"lab1", true, true},        {"rack-2.psu_3", true, true}, {"site/lab", false, true},
        {"", false, false},          {"a+b", false, false},        {"a#", false, false},
        {"/lab", false, false},      {"lab/", false, false},       {"a//b", false, false},
        {"a b", false, false},       {"\xc3\xa9", false, false},   {"$SYS", false, false},
    };
    for (const auto& c : table) {
        EXPECT_EQ(mqtt::valid_name(c.text, false), c.as_name) << c.text;
        EXPECT_EQ(mqtt::valid_name(c.text, true), c.as_prefix) << c.text;
    }
    EXPECT_FALSE(mqtt::valid_name(std::string(65, 'a'), false));
}

TEST(Mqtt, CredentialsFile) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("zulan-credentials-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    using P = std::filesystem::perms;
    const struct {
        const char* content;
        P mode;
        bool ok;
        const char* why;   // a part of the reason
    } table[] = {
        {"username=lab\npassword=pw\n", P::owner_read | P::owner_write, true, ""},
        {"# broker\r\nusername=lab\r\npassword=p=w\r\n", P::owner_read, true, ""},
        {"username=lab\n", P::owner_read | P::owner_write, true, ""},
        {"username=lab\npassword=pw\n", P::owner_read | P::owner_write | P::group_read, false, "chmod 600"},
        {"username=lab\npassword=pw\n", P::owner_read | P::owner_write | P::others_read, false, "chmod 600"},
        {"password=pw\n", P::owner_read | P::owner_write, false, "username"},
        {"lab:pw\n", P::owner_read | P::owner_write, false, "line 1"},
    };
    int i = 0;
    for (const auto& c : table) {
        const auto file = dir / ("c" + std::to_string(i++));
        std::ofstream(file) << c.content;
        std::filesystem::permissions(file, c.mode);
        std::string user, password, why;
        EXPECT_EQ(mqtt::read_credentials(file, user, password, why), c.ok) << c.content << ": " << why;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.content << ": " << why;
        if (c.ok) {
            EXPECT_EQ(user, "lab");
        }
        EXPECT_EQ(why.find("pw"), std::string::npos) << why;
    }
    std::string user, password, why;
    EXPECT_FALSE(mqtt::read_credentials(dir, user, password, why)) << "a directory";
    EXPECT_FALSE(mqtt::read_credentials(dir / "missing", user, password, why)) << "a missing file";
    std::filesystem::remove_all(dir);
}

TEST(Mqtt, StateAndResultJson) {
    EXPECT_EQ(mqtt::state_json(fresh_snapshot()),
              "{\"t\":1798146465.250,\"voltage_V\":12.5,\"current_A\":1.25,\"power_W\":15.625,\"mode\":\"CC\","
              "\"program_running\":false,\"set_voltage_V\":14.4,\"set_current_A\":1.25,\"charge_Ah\":2.000000,"
              "\"energy_Wh\":25.000000}");
    frontend::SetOutcome ok;
    ok.ok = true;
    ok.voltage_V = 12.5;
    ok.current_A = 0.5;
    EXPECT_EQ(mqtt::result_json(ok), "{\"ok\":true,\"voltage_V\":12.5,\"current_A\":0.50}");
    frontend::SetOutcome refused;
    refused.why = "voltage \"31\" is above the limit 30.0 V\n";
    EXPECT_EQ(mqtt::result_json(refused),
              "{\"ok\":false,\"error\":\"voltage \\\"31\\\" is above the limit 30.0 V\\u000a\"}");
}

} // namespace
