// SPDX-License-Identifier: GPL-3.0-or-later
// serve's front ends without a supply: the metrics' text, the MQTT URL, set messages, names,
// ids, Home Assistant's discovery and the files of secrets, each as a table of inputs and
// what must come of them.
#include "ctl/front/credential.h"
#include "ctl/front/http.h"
#include "ctl/front/metrics.h"
#include "ctl/front/mqtt.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

frontend::Snapshot fresh_snapshot() {
    frontend::Snapshot s;
    s.name = "rack1";
    s.device = "/dev/serial/by-id/usb-x";
    s.link = frontend::Snapshot::answering;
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

// A bench: one HELP and TYPE a family, every supply's samples under it together (as the
// text format wants them), each with its own name, and one supply's staleness its own.
TEST(Metrics, ABenchIsOneFamilyOfSamplesEachWithItsName) {
    frontend::Snapshot one = fresh_snapshot();
    frontend::Snapshot two = fresh_snapshot();
    two.name = "rack2";
    two.device = "/dev/ttyUSB1";
    two.fresh = false;
    const std::string text = metrics::exposition({one, two});
    size_t types = 0;
    for (size_t at = 0; (at = text.find("# TYPE zulan_up gauge\n", at)) != std::string::npos; ++at)
        ++types;
    EXPECT_EQ(types, 1u) << text;
    const std::string up_one = std::string("zulan_up") + labels + " 1\n";
    const std::string up_two = "zulan_up{name=\"rack2\",device=\"/dev/ttyUSB1\"} 0\n";
    const size_t first = text.find(up_one);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(up_two), first + up_one.size()) << text;
    EXPECT_NE(text.find(std::string("zulan_output_voltage_volts") + labels + " 12.5\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("zulan_output_voltage_volts{name=\"rack2\""), std::string::npos) << text;
    // A family with no sample at all is not written.
    two.have_reading = false;
    one = two;
    one.name = "rack3";
    EXPECT_EQ(metrics::exposition({one, two}).find("zulan_output_voltage_volts"), std::string::npos);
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
        const http::Response r = metrics::answer({s}, c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        if (c.status == 405) {
            EXPECT_EQ(r.allow, "GET, HEAD") << c.method;
        }
    }
    EXPECT_EQ(metrics::answer({s}, "GET", "/metrics").content_type, "text/plain; version=0.0.4; charset=utf-8");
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
        // The one vocabulary's keys, beside the older ones.
        {"{\"voltage_set_V\": 12.5, \"current_set_A\": \"0.5\"}", true, "12.5", "0.5"},
        {"{\"voltage_set_V\": 3, \"current\": 0.25}", true, "3", "0.25"},
        {"{\"voltage_set_V\": 3, \"voltage\": 4}", false, nullptr, nullptr},
        {"{\"current_set_A\": 1, \"current\": 1}", false, nullptr, nullptr},
        {"{\"voltage_set_v\": 3}", false, nullptr, nullptr},
        // Escapes are undone: a value written with them is the same value.
        {"{\"voltage\": \"\\u0031\\u0032\"}", true, "12", nullptr},
        {"{\"volt\\u0061ge\": 7}", true, "7", nullptr},
        {"{\"voltage\": \"1\\n2\"}", false, nullptr, nullptr},
        {"{\"voltage\": \"1\\\\2\"}", false, nullptr, nullptr},
        {"{\"voltage\": 12.5e}", true, "12.5e", nullptr},   // the core refuses it
        {"{\"voltage\": abc}", false, nullptr, nullptr},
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

// The one vocabulary, the keys of the last release beside; the set-point only while it is
// current, as the reading only while it is fresh.
TEST(Mqtt, StateAndResultJson) {
    const std::string reading = "{\"t\":1798146465.250,\"time\":\"2026-12-24T21:07:45.250Z\",\"voltage_V\":12.5,"
                                "\"current_A\":1.25,\"power_W\":15.625,\"mode\":\"CC\",\"running\":false";
    const std::string counted = ",\"charge_Ah\":2.000000,\"energy_Wh\":25.000000,\"program_running\":false";
    frontend::Snapshot unknown = fresh_snapshot();
    unknown.have_set_point = false;
    frontend::Snapshot silent = fresh_snapshot();   // known, but not from a supply that answers now
    silent.link = frontend::Snapshot::silent;
    frontend::Snapshot running = fresh_snapshot();
    running.program_running = true;
    running.constant_current = false;
    const struct {
        const char* what;
        frontend::Snapshot s;
        std::string json;
    } table[] = {
        {"current set-point", fresh_snapshot(),
         reading + ",\"voltage_set_V\":14.4,\"current_set_A\":1.25" + counted +
             ",\"set_voltage_V\":14.4,\"set_current_A\":1.25}"},
        {"unknown set-point", unknown, reading + counted + "}"},
        {"set-point of a silent supply", silent, reading + counted + "}"},
        {"running, C.V.",
         running,
         "{\"t\":1798146465.250,\"time\":\"2026-12-24T21:07:45.250Z\",\"voltage_V\":12.5,\"current_A\":1.25,"
         "\"power_W\":15.625,\"mode\":\"CV\",\"running\":true,\"voltage_set_V\":14.4,\"current_set_A\":1.25,"
         "\"charge_Ah\":2.000000,\"energy_Wh\":25.000000,\"program_running\":true,\"set_voltage_V\":14.4,"
         "\"set_current_A\":1.25}"},
    };
    for (const auto& c : table)
        EXPECT_EQ(mqtt::state_json(c.s), c.json) << c.what;
    frontend::SetOutcome ok;
    ok.ok = true;
    ok.voltage_V = 12.5;
    ok.current_A = 0.5;
    EXPECT_EQ(mqtt::result_json(ok),
              "{\"ok\":true,\"voltage_set_V\":12.5,\"current_set_A\":0.50,\"voltage_V\":12.5,\"current_A\":0.50}");
    frontend::SetOutcome refused;
    refused.why = "voltage \"31\" is above the limit 30.0 V\n";
    EXPECT_EQ(mqtt::result_json(refused),
              "{\"ok\":false,\"error\":\"voltage \\\"31\\\" is above the limit 30.0 V\\u000a\"}");
}

// Two servers under two prefixes never share a client id or a node id; the default prefix
// keeps the ids a broker and Home Assistant already know.
TEST(Mqtt, IdsIncludeAPrefixOtherThanTheDefault) {
    const struct {
        const char *prefix, *name, *client, *node;
    } table[] = {
        {"zulan", "psu", "zulan-psu", "zulan_psu"},
        {"zulan", "bench.1", "zulan-bench.1", "zulan_bench_1"},
        {"zulan", "rack-2", "zulan-rack-2", "zulan_rack-2"},
        {"lab", "psu", "zulan-lab:psu", "zulan_lab_psu"},
        {"site/lab", "psu", "zulan-site:lab:psu", "zulan_site_lab_psu"},
        {"zulan/x", "psu", "zulan-zulan:x:psu", "zulan_zulan_x_psu"},
    };
    for (const auto& c : table) {
        EXPECT_EQ(mqtt::client_id(c.prefix, c.name), c.client) << c.prefix << " " << c.name;
        EXPECT_EQ(mqtt::node_id(c.prefix, c.name), c.node) << c.prefix << " " << c.name;
    }
    // Prefixes and names that differ give client ids that differ, also where '-' and '/'
    // could be read either way.
    const std::pair<const char*, const char*> pairs[] = {
        {"zulan", "a-b"}, {"a", "b"}, {"a-b", "c"}, {"a", "b-c"}, {"a/b", "c"}, {"a", "b.c"}, {"a.b", "c"}, {"zulan", "a"},
    };
    std::set<std::string> ids;
    for (const auto& [prefix, name] : pairs)
        EXPECT_TRUE(ids.insert(mqtt::client_id(prefix, name)).second) << prefix << " " << name;
}

TEST(Mqtt, NamesThatGiveOneIdAreRefused) {
    const struct {
        const char* prefix;
        std::vector<std::string> supplies;
        bool ok;
        const char* why;   // a part of the reason
    } table[] = {
        {"zulan", {}, true, ""},
        {"zulan", {"bench1", "bench2"}, true, ""},
        {"zulan", {"bench.1", "bench_1"}, false, "bench.1 and bench_1"},
        {"lab", {"a.b", "a_b"}, false, "zulan_lab_a_b"},
        {"zulan", {"psu", "psu"}, false, "named twice"},
        {"zulan", {"psu", "a/b"}, false, "a/b"},
        {"a//b", {"psu"}, false, "prefix"},
    };
    for (const auto& c : table) {
        mqtt::Config config;
        config.prefix = c.prefix;
        config.name = "bench";
        config.supplies = c.supplies;
        std::string why;
        EXPECT_EQ(mqtt::check(config, why), c.ok) << c.prefix << " " << c.supplies.size() << ": " << why;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// Each discovery message's topic, and parts of its configuration that must be there (or not).
TEST(Mqtt, Discovery) {
    frontend::Snapshot s = fresh_snapshot();
    s.version = "1.1.0";
    frontend::Snapshot no_limits = s;
    no_limits.have_limits = false;
    const std::string number = "homeassistant/number/zulan_rack1/", sensor = "homeassistant/sensor/zulan_rack1/";
    struct Want {
        std::string topic;
        std::vector<std::string> has, lacks;   // parts of the payload; "" payload: cleared
    };
    struct Case {
        const char* what;
        bool discovery, allow_set, clear;
        std::string prefix;
        std::vector<std::string> supplies;
        frontend::Snapshot s;
        std::vector<Want> want;
    };
    const std::string alone = "\"availability_topic\":\"zulan/rack1/availability\"";
    const std::vector<Want> sensors = {
        {sensor + "voltage/config", {"\"value_template\":\"{{ value_json.voltage_V }}\"", alone,
                                     "\"state_topic\":\"zulan/rack1/state\"", "\"model\":\"ZUL power supply 30.0 V 2.50 A\"",
                                     "\"identifiers\":[\"zulan_rack1\"]", "\"sw_version\":\"1.1.0\""}, {}},
        {sensor + "current/config", {"\"unit_of_measurement\":\"A\""}, {}},
        {sensor + "power/config", {"\"device_class\":\"power\""}, {}},
        {sensor + "energy/config", {"\"state_class\":\"total_increasing\""}, {}},
    };
    auto with = [&](std::vector<Want> first, const std::vector<Want>& then) {
        first.insert(first.end(), then.begin(), then.end());
        return first;
    };
    const std::vector<Want> numbers = {
        {number + "voltage_setpoint/config",
         {"\"command_topic\":\"zulan/rack1/set\"", "\"command_template\":\"{\\\"voltage_set_V\\\": {{ value }}}\"",
          "\"min\":0,", "\"max\":30,", "\"step\":0.1,", "{{ value_json.voltage_set_V }}"}, {}},
        {number + "current_setpoint/config",
         {"\"command_template\":\"{\\\"current_set_A\\\": {{ value }}}\"", "\"min\":0.01,", "\"max\":2.5,", "\"step\":0.01,"},
         {}},
    };
    const std::vector<Want> seen = {
        {sensor + "voltage_setpoint/config", {"{{ value_json.voltage_set_V }}", "\"state_class\":\"measurement\""},
         {"command_topic"}},
        {sensor + "current_setpoint/config", {"{{ value_json.current_set_A }}"}, {"command_topic"}},
    };
    const std::vector<Case> table = {
        {"off", false, true, true, "zulan", {}, s, {}},
        {"sensors, set-points seen", true, false, false, "zulan", {}, s, with(sensors, seen)},
        {"the numbers cleared at start", true, false, true, "zulan", {}, s,
         with({{number + "voltage_setpoint/config", {}, {}}, {number + "current_setpoint/config", {}, {}}},
              with(sensors, seen))},
        {"numbers", true, true, false, "zulan", {}, s, with(sensors, numbers)},
        {"the seen set-points cleared at start", true, true, true, "zulan", {}, s,
         with({{sensor + "voltage_setpoint/config", {}, {}}, {sensor + "current_setpoint/config", {}, {}}},
              with(sensors, numbers))},
        {"limits unknown", true, true, false, "zulan", {}, no_limits,
         with({{sensor + "voltage/config", {"\"model\":\"ZUL power supply\""}, {}},
               {sensor + "current/config", {}, {}}, {sensor + "power/config", {}, {}}, {sensor + "energy/config", {}, {}}},
              {{number + "voltage_setpoint/config", {"\"min\":0,"}, {"\"max\""}},
               {number + "current_setpoint/config", {"\"min\":0.01,"}, {"\"max\""}}})},
        {"a supply of several: its availability and the server's", true, false, false, "lab", {"rack1", "rack2"}, s,
         {{"homeassistant/sensor/zulan_lab_rack1/voltage/config",
           {"\"availability\":[{\"topic\":\"lab/rack1/availability\"},{\"topic\":\"lab/bench/availability\"}]",
            "\"availability_mode\":\"all\"", "\"name\":\"ZUL lab/rack1\"", "\"state_topic\":\"lab/rack1/state\""},
           {"availability_topic"}},
          {"homeassistant/sensor/zulan_lab_rack1/current/config", {}, {}},
          {"homeassistant/sensor/zulan_lab_rack1/power/config", {}, {}},
          {"homeassistant/sensor/zulan_lab_rack1/energy/config", {}, {}},
          {"homeassistant/sensor/zulan_lab_rack1/voltage_setpoint/config", {}, {}},
          {"homeassistant/sensor/zulan_lab_rack1/current_setpoint/config", {}, {}}}},
    };
    for (const Case& c : table) {
        mqtt::Config config;
        config.discovery = c.discovery;
        config.allow_set = c.allow_set;
        config.prefix = c.prefix;
        config.name = c.supplies.empty() ? "rack1" : "bench";
        config.supplies = c.supplies;
        const auto got = mqtt::discovery(config, c.s, c.clear);
        ASSERT_EQ(got.size(), c.want.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].topic, c.want[i].topic) << c.what;
            const bool cleared = c.want[i].has.empty() && c.want[i].lacks.empty() && c.clear && i < 2;
            if (cleared) {
                EXPECT_EQ(got[i].payload, "") << c.what << ": " << got[i].topic;
            } else {
                EXPECT_FALSE(got[i].payload.empty()) << c.what << ": " << got[i].topic;
            }
            for (const std::string& part : c.want[i].has)
                EXPECT_NE(got[i].payload.find(part), std::string::npos) << c.what << ": " << part << " in " << got[i].payload;
            for (const std::string& part : c.want[i].lacks)
                EXPECT_EQ(got[i].payload.find(part), std::string::npos) << c.what << ": " << part << " in " << got[i].payload;
        }
    }
}

// An access control list as the kernel keeps it: version 2, then {tag, rights, id} entries.
std::string acl_of(const std::vector<std::array<unsigned, 3>>& entries) {
    std::string b = {2, 0, 0, 0};
    for (const auto& [tag, rights, id] : entries) {
        const unsigned v[3] = {tag, rights, id};
        for (int k = 0; k < 2; ++k)
            b += static_cast<char>(v[0] >> (8 * k));
        for (int k = 0; k < 2; ++k)
            b += static_cast<char>(v[1] >> (8 * k));
        for (int k = 0; k < 4; ++k)
            b += static_cast<char>(v[2] >> (8 * k));
    }
    return b;
}

constexpr unsigned user_obj = 1, user = 2, group_obj = 4, group = 8, mask = 0x10, other = 0x20, none = 0xffffffff;
constexpr unsigned self = 4242;

TEST(Credential, WhoMayReadItIsReadFromTheListWhereThereIsOne) {
    const struct {
        const char* what;
        unsigned mode;
        std::string acl;
        bool ok;
        const char* why;
    } table[] = {
        {"0600", 0600, "", true, ""},
        {"0400", 0400, "", true, ""},
        {"0640", 0640, "", false, "its group may read or change it: chmod 600"},
        {"0604", 0604, "", false, "others may read or change it: chmod 600"},
        {"0610", 0610, "", false, "its group"},
        // systemd's credential for a DynamicUser service: root's file, an entry for the
        // service's user, the mask as the group bits (ls shows 0440).
        {"systemd's", 0440,
         acl_of({{user_obj, 4, none}, {user, 4, self}, {group_obj, 0, none}, {mask, 4, none}, {other, 0, none}}), true, ""},
        {"another user", 0440,
         acl_of({{user_obj, 4, none}, {user, 4, 1001}, {group_obj, 0, none}, {mask, 4, none}, {other, 0, none}}), false,
         "user 1001 may read or change it (its access control list): chmod 600"},
        {"another user, masked off", 0400,
         acl_of({{user_obj, 6, none}, {user, 6, 1001}, {group_obj, 4, none}, {mask, 0, none}, {other, 0, none}}), true, ""},
        {"the group through the mask", 0440,
         acl_of({{user_obj, 4, none}, {user, 4, self}, {group_obj, 4, none}, {mask, 4, none}, {other, 0, none}}), false,
         "its group"},
        {"a named group", 0460,
         acl_of({{user_obj, 4, none}, {group_obj, 0, none}, {group, 2, 20}, {mask, 6, none}, {other, 0, none}}), false,
         "group 20"},
        {"others", 0404, acl_of({{user_obj, 4, none}, {group_obj, 0, none}, {other, 4, none}}), false, "others"},
        {"a minimal list", 0600, acl_of({{user_obj, 6, none}, {group_obj, 0, none}, {other, 0, none}}), true, ""},
        {"another version", 0400, std::string("\x03\x00\x00\x00", 4), false, "form"},
        {"cut short", 0400, acl_of({{user_obj, 4, none}}).substr(0, 9), false, "form"},
        {"an unknown tag", 0400, acl_of({{user_obj, 4, none}, {0x40, 0, none}}), false, "entry"},
    };
    for (const auto& c : table) {
        std::string why;
        EXPECT_EQ(credential::private_access(c.mode, c.acl, self, why), c.ok) << c.what << ": " << why;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    }
}

// The same decision for a file on the disk, its list set as systemd sets it.
TEST(Credential, SystemdsCredentialFileIsTaken) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("zulan-credential-" + std::to_string(getpid()));
    std::ofstream(file) << "username=lab\npassword=pw\n";
    const unsigned me = geteuid();
    const auto set = [&](unsigned named) {
        const std::string acl =
            acl_of({{user_obj, 4, none}, {user, 4, named}, {group_obj, 0, none}, {mask, 4, none}, {other, 0, none}});
        return setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    };
    std::filesystem::permissions(file, std::filesystem::perms::owner_read);
    if (!set(me)) {
        const int e = errno;
        std::filesystem::remove(file);
        GTEST_SKIP() << "no access control list can be set in " << file.parent_path() << ": " << std::strerror(e);
    }
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::mask,
              std::filesystem::perms::owner_read | std::filesystem::perms::group_read)
        << "the mask is shown as the group's bits";
    std::string why, user, password;
    EXPECT_TRUE(credential::private_file(file, why)) << why;
    EXPECT_TRUE(mqtt::read_credentials(file, user, password, why)) << why;
    EXPECT_EQ(user, "lab");
    ASSERT_TRUE(set(me + 1));
    EXPECT_FALSE(credential::private_file(file, why));
    EXPECT_NE(why.find("user " + std::to_string(me + 1)), std::string::npos) << why;
    std::filesystem::remove(file);
}

} // namespace
