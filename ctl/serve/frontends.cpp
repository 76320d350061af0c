// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/serve/frontends.h"

#include "ctl/front/metrics.h"
#include "ctl/front/mqtt.h"
#include "ctl/front/notify.h"
#include "ctl/front/web.h"
#include "ctl/say.h"
#include "version.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace frontends {
namespace {

http::Server metrics_server;
bool use_metrics = false;
mqtt::Client broker;
bool use_mqtt = false;
mqtt::Config mqtt_config;
frontend::Snapshot snap;
bool mqtt_waiting = false;   // a set message is with the device
bool web_waiting = false;    // the page's change is with the device
frontend::Snapshot::Link told_link = frontend::Snapshot::starting;

void say_link(const frontend::Snapshot& s) {
    using L = frontend::Snapshot;
    if (s.link == told_link)
        return;
    const bool first = told_link == L::starting;
    told_link = s.link;
    const char* what = s.link == L::answering ? "answers" : s.link == L::silent ? "does not answer" : s.link == L::lost ? "device lost" : "starting";
    notify::status(s.name + ": " + what);
    if (!first || s.link != L::answering)
        note(s.name + ": the supply " + (s.link == L::lost ? std::string("is gone (device lost)") : what));
}

} // namespace

int open(const Args& a, const std::string& name, const std::string& device) {
    use_metrics = !a.metrics.empty();
    use_mqtt = !a.mqtt.empty();
    const bool mqtt_only = !a.mqtt_ca.empty() || !a.mqtt_credentials.empty() || a.ha_discovery || a.allow_set ||
                           a.mqtt_prefix != "zulan";
    if (!use_mqtt && mqtt_only)
        return usage_error("--mqtt-ca, --mqtt-credentials, --mqtt-prefix, --ha-discovery and --allow-set need --mqtt");
    snap.name = name;
    snap.device = device;
    snap.version = ZULAN_VERSION;
    if (!mqtt::valid_name(a.mqtt_prefix, true))
        return usage_error("--mqtt-prefix " + a.mqtt_prefix + ": only letters, digits, '-', '_', '.' and '/' between parts");
    if (use_mqtt) {
        std::string why;
        // A URL with credentials is not repeated: the message may be seen by others.
        if (!mqtt::parse_url(a.mqtt, mqtt_config.url, why))
            return usage_error("--mqtt " + (a.mqtt.find('@') == std::string::npos ? a.mqtt + ": " : "") + why);
        if (!a.mqtt_ca.empty() && !mqtt_config.url.tls)
            return usage_error("--mqtt-ca: only with mqtts://");
        mqtt_config.ca_file = a.mqtt_ca;
        // The credentials: --mqtt-credentials, else those the service manager passes
        // (LoadCredential=mqtt:FILE), else the environment.
        std::string file = a.mqtt_credentials;
        if (const char* dir = std::getenv("CREDENTIALS_DIRECTORY"); file.empty() && dir && *dir) {
            const std::string passed = std::string(dir) + "/mqtt";
            if (std::FILE* f = std::fopen(passed.c_str(), "r")) {
                std::fclose(f);
                file = passed;
            }
        }
        if (!file.empty()) {
            if (!mqtt::read_credentials(file, mqtt_config.username, mqtt_config.password, why)) {
                return fail(EXIT_USAGE, "MQTT credentials " + file + ": " + why);
            }
        } else {
            const char* u = std::getenv("ZULAN_MQTT_USERNAME");
            const char* p = std::getenv("ZULAN_MQTT_PASSWORD");
            mqtt_config.username = u ? u : "";
            mqtt_config.password = p ? p : "";
        }
        mqtt_config.prefix = a.mqtt_prefix;
        mqtt_config.name = snap.name;
        mqtt_config.discovery = a.ha_discovery;
        mqtt_config.allow_set = a.allow_set;
        if (!mqtt::check(mqtt_config, why))
            return usage_error("--mqtt: " + why);
    }
    if (use_metrics) {
        std::string why;
        if (!metrics_server.open(
                a.metrics, [](const std::string& method, const std::string& path) { return metrics::answer(snap, method, path); },
                why)) {
            return fail(EXIT_USAGE, "--metrics " + a.metrics + ": " + why);
        }
    }
    if (const int r = web::open(a, snap.name))
        return r;
    return 0;
}

bool any() { return use_metrics || use_mqtt || web::enabled(); }

void start(const Args& a, const std::string& status, core::Device& device) {
    const frontend::Snapshot s = device.snapshot();
    snap = s;
    told_link = s.link;
    if (web::enabled())
        web::start(a.simulate ? "simulated supply" : snap.device, snap);
    if (use_metrics) {
        if (!metrics_server.loopback)
            note("warning: the metrics on " + a.metrics + " are reachable from other machines");
        note("serving metrics on http://" + metrics_server.host + ":" + std::to_string(metrics_server.port) + "/metrics");
    }
    if (use_mqtt) {
        std::string why;
        if (!broker.open(mqtt_config, why))
            note("--mqtt: " + why);
        broker.publish(snap);
    }
    notify::ready(status);
}

void add_watches(std::vector<net::Watch>& watches) {
    if (use_metrics)
        watches.push_back({metrics_server.handle()});
    if (use_mqtt && !mqtt_waiting)   // a request waiting is taken once the one before is done
        watches.push_back({broker.handle()});
    if (web::enabled())
        watches.push_back({web::handle()});
}

int timeout_ms(int at_most) {
    int ms = web::timeout_ms(at_most);
    if (use_metrics)
        ms = metrics_server.timeout_ms(ms);
    return notify::timeout_ms(ms);
}

void service(core::Device& device) {
    if (use_metrics)
        metrics_server.service();
    if (use_mqtt)
        broker.service();
    web::service();
    notify::alive();
    // The changes asked for, one of each front end at a time, carried out by the device in
    // turn with everything else it was asked; each outcome goes back to whoever asked.
    if (mqtt::Request r; use_mqtt && !mqtt_waiting && broker.take_request(r)) {
        mqtt_waiting = true;
        auto outcome = std::make_shared<frontend::SetOutcome>();
        device.submit([set = r.set, outcome](core::Core& c) { *outcome = c.carry_out(set); },
                      [outcome, supply = r.supply, &device] {
                          mqtt_waiting = false;
                          snap = device.snapshot();
                          broker.answer(supply, *outcome);
                      });
    }
    if (frontend::SetRequest r; !web_waiting && web::take_request(r)) {
        web_waiting = true;
        auto outcome = std::make_shared<frontend::SetOutcome>();
        device.submit([r, outcome](core::Core& c) { *outcome = c.carry_out(r); },
                      [outcome, &device] {
                          web_waiting = false;
                          snap = device.snapshot();
                          web::answer(*outcome, snap);
                      });
    }
}

void snapshot(const frontend::Snapshot& s) {
    const bool new_reading = s.readings != snap.readings || s.fresh != snap.fresh || s.link != snap.link;
    snap = s;
    say_link(s);
    if (new_reading || !s.fresh)
        web::polled(s);
    if (use_mqtt)
        broker.publish(s);
}

void close() {
    notify::stopping();
    if (use_mqtt)
        broker.close();
    metrics_server.close();
    web::close();
}

} // namespace frontends
