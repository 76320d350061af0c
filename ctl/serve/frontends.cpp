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
#include <deque>
#include <memory>

namespace frontends {
namespace {

// One supply as the front ends hold it.
struct Served {
    core::Device* device = nullptr;
    frontend::Snapshot::Link told = frontend::Snapshot::starting;
    bool mqtt_busy = false;                     // a set message is with the device
    std::deque<frontend::SetRequest> mqtt_next; // set messages taken, waiting their turn
};

http::Server metrics_server;
bool use_metrics = false;
mqtt::Client broker;
bool use_mqtt = false;
mqtt::Config mqtt_config;
Plan plan;
std::vector<frontend::Snapshot> snaps;   // each supply's latest, in the plan's order
std::vector<Served> served;

size_t index_of(const std::string& name) {
    for (size_t i = 0; i < snaps.size(); ++i)
        if (snaps[i].name == name)
            return i;
    return snaps.size();
}

const char* link_text(frontend::Snapshot::Link l) {
    using L = frontend::Snapshot;
    return l == L::answering ? "answers" : l == L::silent ? "does not answer" : l == L::lost ? "device lost" : "starting";
}

// The service manager's one line: the one supply's link, or how many of a bench answer and
// which do not.
void tell_status() {
    if (!plan.bench) {
        notify::status(snaps[0].name + ": " + link_text(snaps[0].link));
        return;
    }
    size_t answering = 0;
    std::string others;
    for (const auto& s : snaps) {
        if (s.link == frontend::Snapshot::answering) {
            ++answering;
            continue;
        }
        others += (others.empty() ? "; " : ", ") + s.name + " " +
                  (s.link == frontend::Snapshot::starting ? "not found yet" : link_text(s.link));
    }
    notify::status(std::to_string(answering) + " of " + std::to_string(snaps.size()) + " supplies answer" + others);
}

// One line in the journal for each change of a supply's link (the first answer is no news).
void say_link(const frontend::Snapshot& s, Served& v) {
    using L = frontend::Snapshot;
    if (s.link == v.told)
        return;
    const bool first = v.told == L::starting;
    v.told = s.link;
    // The one supply of the old command line answered before anything was served; each of a
    // bench is told as it comes.
    if (!first || s.link != L::answering || plan.bench)
        note(s.name + ": the supply " + (s.link == L::lost ? std::string("is gone (device lost)") : link_text(s.link)));
    tell_status();
}

} // namespace

int open(const Args& a, const Plan& p) {
    plan = p;
    snaps = p.supplies;
    served.assign(snaps.size(), Served{});
    use_metrics = !a.metrics.empty();
    use_mqtt = !a.mqtt.empty();
    const bool mqtt_only = !a.mqtt_ca.empty() || !a.mqtt_credentials.empty() || a.ha_discovery || a.allow_set ||
                           a.mqtt_prefix != "zulan";
    if (!use_mqtt && mqtt_only)
        return usage_error("--mqtt-ca, --mqtt-credentials, --mqtt-prefix, --ha-discovery and --allow-set need --mqtt");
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
            if (!mqtt::read_credentials(file, mqtt_config.username, mqtt_config.password, why))
                return fail(EXIT_USAGE, "MQTT credentials " + file + ": " + why);
        } else {
            const char* u = std::getenv("ZULAN_MQTT_USERNAME");
            const char* pw = std::getenv("ZULAN_MQTT_PASSWORD");
            mqtt_config.username = u ? u : "";
            mqtt_config.password = pw ? pw : "";
        }
        mqtt_config.prefix = a.mqtt_prefix;
        mqtt_config.name = plan.name;
        mqtt_config.supplies.clear();
        if (plan.bench)
            for (const auto& s : snaps)
                mqtt_config.supplies.push_back(s.name);
        mqtt_config.discovery = a.ha_discovery;
        mqtt_config.allow_set = a.allow_set;
        if (!mqtt::check(mqtt_config, why))
            return usage_error("--mqtt: " + why);
    }
    if (use_metrics) {
        std::string why;
        if (!metrics_server.open(
                a.metrics,
                [](const std::string& method, const std::string& path) { return metrics::answer(snaps, method, path); },
                why))
            return fail(EXIT_USAGE, "--metrics " + a.metrics + ": " + why);
    }
    web::Plan page;
    page.name = plan.name;
    page.bench = plan.bench;
    for (const auto& s : snaps)
        page.supplies.push_back(s.name);
    if (const int r = web::open(a, page))
        return r;
    return 0;
}

bool any() { return use_metrics || use_mqtt || web::enabled(); }

void start(const std::string& status, const std::vector<core::Device*>& devices) {
    for (size_t i = 0; i < devices.size() && i < snaps.size(); ++i) {
        served[i].device = devices[i];
        snaps[i] = devices[i]->snapshot();
        served[i].told = snaps[i].link;
    }
    if (web::enabled())
        web::start(snaps);
    if (use_metrics) {
        if (!metrics_server.loopback)
            note("warning: the metrics on " + metrics_server.host + ":" + std::to_string(metrics_server.port) +
                 " are reachable from other machines");
        note("serving metrics on http://" + metrics_server.host + ":" + std::to_string(metrics_server.port) + "/metrics");
    }
    if (use_mqtt) {
        std::string why;
        if (!broker.open(mqtt_config, why))
            note("--mqtt: " + why);
        for (const auto& s : snaps)
            broker.publish(s);
    }
    notify::ready(status);
    if (plan.bench)
        tell_status();
}

void add_watches(std::vector<net::Watch>& watches) {
    if (use_metrics)
        watches.push_back({metrics_server.handle()});
    if (use_mqtt)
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

namespace {

// The supply's next set message from MQTT to its device, once the one before is done.
void next_from_mqtt(size_t i) {
    Served& v = served[i];
    if (v.mqtt_busy || v.mqtt_next.empty() || !v.device)
        return;
    v.mqtt_busy = true;
    frontend::SetRequest set = std::move(v.mqtt_next.front());
    v.mqtt_next.pop_front();
    auto outcome = std::make_shared<frontend::SetOutcome>();
    v.device->submit([set, outcome](core::Core& c) { *outcome = c.carry_out(set); },
                     [outcome, i] {
                         served[i].mqtt_busy = false;
                         snaps[i] = served[i].device->snapshot();
                         broker.answer(snaps[i].name, *outcome);
                         next_from_mqtt(i);
                     });
}

} // namespace

void service() {
    if (use_metrics)
        metrics_server.service();
    if (use_mqtt)
        broker.service();
    web::service();
    notify::alive();
    // The changes asked for, one of each front end at a time for each supply, carried out by
    // its device in turn with everything else it was asked; each outcome goes back to
    // whoever asked.
    for (mqtt::Request r; use_mqtt && broker.take_request(r);) {
        const size_t i = index_of(r.supply);
        if (i == snaps.size())
            continue;   // the client subscribes to the supplies it publishes only
        if (served[i].mqtt_next.size() >= mqtt::max_requests) {
            frontend::SetOutcome refused;
            refused.why = "too many set messages waiting for this supply; try again";
            broker.answer(r.supply, refused);
            continue;
        }
        served[i].mqtt_next.push_back(std::move(r.set));
        next_from_mqtt(i);
    }
    for (web::Request r; web::take_request(r);) {
        const size_t i = index_of(r.supply);
        if (i == snaps.size() || !served[i].device)
            continue;
        auto outcome = std::make_shared<frontend::SetOutcome>();
        served[i].device->submit([set = std::move(r.set), outcome](core::Core& c) { *outcome = c.carry_out(set); },
                                 [outcome, i] {
                                     snaps[i] = served[i].device->snapshot();
                                     web::answer(snaps[i].name, *outcome, snaps[i]);
                                 });
    }
}

void snapshot(const frontend::Snapshot& s) {
    const size_t i = index_of(s.name);
    if (i == snaps.size())
        return;
    frontend::Snapshot& last = snaps[i];
    const bool new_reading = s.readings != last.readings || s.fresh != last.fresh || s.link != last.link;
    last = s;
    say_link(s, served[i]);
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
