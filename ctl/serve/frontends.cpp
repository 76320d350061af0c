// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/serve/frontends.h"

#include "ctl/serve/core.h"
#include "ctl/serve/frontend.h"
#include "ctl/cmd/link.h"
#include "ctl/front/metrics.h"
#include "ctl/front/mqtt.h"
#include "ctl/front/notify.h"
#include "ctl/front/web.h"
#include "platform/serline.h"
#include "platform/socket.h"
#include "protocol/COMPORT.h"
#include "protocol/DEVICE.h"
#include "version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace frontends {
namespace {

bool active = false;            // --metrics or --mqtt: the supply is polled for them
bool in_wait = false;
http::Server metrics_server;
bool use_metrics = false;
mqtt::Client broker;
bool use_mqtt = false;
mqtt::Config mqtt_config;
frontend::Snapshot snap;
double interval_s = 1;
double next_poll = 0;           // steady clock
uint64_t mqtt_ticket = 0;        // a set message in the core's queue, 0 for none
uint64_t web_ticket = 0;         // the page's change in the core's queue, 0 for none
// SCPI's clients, served within the waits too (serve_beside).
void (*beside_handles)(std::vector<int>&) = nullptr;
void (*beside_serve)(const std::vector<bool>&, size_t) = nullptr;

// The name a supply has when --name does not give one: its device's last part, with
// anything that is no plain name character as '_'.
std::string default_name(const Args& a) {
    if (a.simulate)
        return "simulated";
    std::string p = port_path(a);
    if (const size_t slash = p.rfind('/'); slash != std::string::npos)
        p = p.substr(slash + 1);
    for (char& c : p)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.'))
            c = '_';
    if (p.size() > 64)
        p.resize(64);
    return p.empty() ? "zulan" : p;
}

// The scrapes and the broker, also from inside an exchange's waits: never the line. Each
// is serviced after every wait, ready or not: that also ends timed-out connections and
// keeps the broker's connection alive, and costs one call that finds nothing.
void service_io() {
    if (use_metrics)
        metrics_server.service();
    if (use_mqtt)
        broker.service(!in_wait);
    web::service();
    notify::alive();
}

void wait_serving(bool (*done)(), unsigned milliseconds) {
    const double end = steady_now() + milliseconds / 1000.0;
    in_wait = true;
    std::vector<int> handles;
    std::vector<bool> ready;
    for (;;) {
        if (done) {
            serline::receive();
            if (done() || serline::descriptor() < 0)
                break;   // done, or the line is lost: nothing more can arrive
        }
        const double left = end - steady_now();
        if (left <= 0)
            break;
        handles.clear();
        add_handles(handles);
        const size_t first = handles.size();
        if (beside_handles)
            beside_handles(handles);
        if (done && serline::descriptor() >= 0)
            handles.push_back(serline::descriptor());
        int ms = static_cast<int>(left * 1000 + 0.999);
        if (use_mqtt)
            ms = broker.timeout_ms(ms, false);   // no connecting from inside an exchange
        net::wait_input(handles, ready, notify::timeout_ms(ms));
        service_io();
        if (beside_serve) {
            core::hold_line(true);
            beside_serve(ready, first);
            core::hold_line(false);
        }
    }
    in_wait = false;
}

// One poll: a reading no older than the interval asks (one exchange, unless a client's
// came just now); the snapshot then says what the core knows, a failed poll's reading kept
// as not current.
void poll_supply() {
    core::fresh_reading(interval_s < 0.15 ? interval_s : 0.15);
    core::fill(snap);
    web::polled(snap);
}

} // namespace

int open(const Args& a) {
    use_metrics = !a.metrics.empty();
    use_mqtt = !a.mqtt.empty();
    const bool mqtt_only = !a.mqtt_ca.empty() || !a.mqtt_credentials.empty() || a.ha_discovery || a.allow_set ||
                           a.mqtt_prefix != "zulan";
    if (!use_mqtt && mqtt_only)
        return usage_error("--mqtt-ca, --mqtt-credentials, --mqtt-prefix, --ha-discovery and --allow-set need --mqtt");
    snap.name = a.name.empty() ? default_name(a) : a.name;
    if (!mqtt::valid_name(snap.name, false))
        return usage_error("--name " + a.name + ": only letters, digits, '-', '_' and '.' (at most 64)");
    if (!mqtt::valid_name(a.mqtt_prefix, true))
        return usage_error("--mqtt-prefix " + a.mqtt_prefix + ": only letters, digits, '-', '_', '.' and '/' between parts");
    snap.device = a.simulate ? "simulated" : port_path(a);
    snap.version = ZULAN_VERSION;
    interval_s = a.interval_s >= 0 ? a.interval_s : 1;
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
                std::fprintf(stderr, "zulctl: MQTT credentials %s: %s\n", file.c_str(), why.c_str());
                return EXIT_USAGE;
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
    }
    if (use_metrics) {
        std::string why;
        if (!metrics_server.open(
                a.metrics, [](const std::string& method, const std::string& path) { return metrics::answer(snap, method, path); },
                why)) {
            std::fprintf(stderr, "zulctl: --metrics %s: %s\n", a.metrics.c_str(), why.c_str());
            return EXIT_USAGE;
        }
    }
    if (const int r = web::open(a, snap.name))
        return r;
    active = use_metrics || use_mqtt || web::enabled();
    return 0;
}

void serve_beside(void (*handles)(std::vector<int>&), void (*serve)(const std::vector<bool>&, size_t)) {
    beside_handles = handles;
    beside_serve = serve;
}

void start(const Args& a, const std::string& status) {
    core::fill(snap);
    if (active || beside_serve) {
        wait_hook = &wait_serving;
        // The line's own waits too (each echo, each reply byte): a scrape or a client's
        // question answered from what is known comes within an exchange, not after it.
        serline::set_wait(&wait_serving);
    }
    if (active) {
        web::start(a.simulate ? "simulated supply" : port_path(a));
        poll_supply();
        next_poll = steady_now() + interval_s;
        if (use_metrics) {
            if (!metrics_server.loopback)
                std::fprintf(stderr, "zulctl: warning: the metrics on %s are reachable from other machines\n",
                             a.metrics.c_str());
            std::fprintf(stderr, "zulctl: serving metrics on http://%s:%d/metrics\n", metrics_server.host.c_str(),
                         metrics_server.port);
        }
        if (use_mqtt) {
            std::string why;
            if (!broker.open(mqtt_config, why))
                std::fprintf(stderr, "zulctl: --mqtt: %s\n", why.c_str());
            broker.publish(snap);
        }
    }
    notify::ready(status);
}

void add_handles(std::vector<int>& handles) {
    if (use_metrics)
        handles.push_back(metrics_server.handle());
    if (use_mqtt)
        handles.push_back(broker.handle());
    if (web::enabled())
        handles.push_back(web::handle());
}

int timeout_ms(int at_most) {
    int ms = at_most;
    if (mqtt_ticket || web_ticket)
        ms = 0;   // an outcome to hand back once the core's queue has run
    if (active) {
        const double left = (next_poll - steady_now()) * 1000;
        if (left < ms)
            ms = left <= 0 ? 0 : static_cast<int>(left + 0.999);
    }
    if (use_mqtt)
        ms = broker.timeout_ms(ms, true);
    return notify::timeout_ms(ms);
}

void service() {
    service_io();
    if (!active)
        return;
    // Outcomes of the changes the core carried out since the last call, then new requests
    // for its queue: one of each front end at a time.
    frontend::SetOutcome o;
    if (mqtt_ticket && core::take_outcome(mqtt_ticket, o)) {
        mqtt_ticket = 0;
        core::fill(snap);
        broker.answer(o);
    }
    if (web_ticket && core::take_outcome(web_ticket, o)) {
        web_ticket = 0;
        core::fill(snap);
        next_poll = 0;   // what the change did is read at once
        web::answer(o, snap);
    }
    if (frontend::SetRequest r; use_mqtt && !mqtt_ticket && broker.take_request(r))
        mqtt_ticket = core::queue_request(r);
    if (frontend::SetRequest r; !web_ticket && web::take_request(r))
        web_ticket = core::queue_request(r);
    if (const double start = steady_now(); start >= next_poll) {
        poll_supply();
        // The pace is kept from each poll's start, never in bursts to catch up.
        next_poll = start + interval_s;
        if (use_mqtt)
            broker.publish(snap);
    }
}

void close() {
    notify::stopping();
    wait_hook = nullptr;
    serline::set_wait(nullptr);
    beside_handles = nullptr;
    beside_serve = nullptr;
    if (use_mqtt)
        broker.close();
    metrics_server.close();
    web::close();
}

} // namespace frontends
