// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/front/mqtt.h"

#include "ctl/front/dynlib.h"
#include "protocol/RECORD.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mosquitto.h>

namespace mqtt {
namespace {

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string fmt(const char* f, double v) {
    char b[48];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

void connect_cb(mosquitto*, void* self, int rc) { static_cast<Client*>(self)->on_connect(rc); }
void disconnect_cb(mosquitto*, void* self, int rc) { static_cast<Client*>(self)->on_disconnect(rc); }
void message_cb(mosquitto*, void* self, const mosquitto_message* m) { static_cast<Client*>(self)->on_message(m); }

// libmosquitto is loaded when the first client opens: it brings OpenSSL, whose loading every
// one-shot command of zulctl would otherwise pay for.
#define ZULAN_MOSQUITTO_FUNCTIONS(X)                                                         \
    X(connack_string) X(connect_async) X(connect_callback_set) X(destroy) X(disconnect)      \
    X(disconnect_callback_set) X(lib_init) X(loop) X(message_callback_set) X(new) X(publish) \
    X(reconnect_async) X(socket) X(strerror) X(subscribe) X(tls_opts_set) X(tls_set)         \
    X(username_pw_set) X(want_write) X(will_set)
struct Library {
#define ZULAN_MOSQUITTO_POINTER(name) decltype(&::mosquitto_##name) mosquitto_##name = nullptr;
    ZULAN_MOSQUITTO_FUNCTIONS(ZULAN_MOSQUITTO_POINTER)
#undef ZULAN_MOSQUITTO_POINTER
};
Library mq;
constexpr const char* library_name = "libmosquitto.so.1";

// Loaded and started once; false with why.
bool library_ready(std::string& why) {
    static void* handle = nullptr;
    static bool started = false;
    if (!handle) {
        void* h = dynlib::open(library_name, why);
        if (!h)
            return false;
        Library l;
        bool complete = true;
#define ZULAN_MOSQUITTO_SYMBOL(name) \
    complete = dynlib::find(h, "mosquitto_" #name, l.mosquitto_##name) && complete;
        ZULAN_MOSQUITTO_FUNCTIONS(ZULAN_MOSQUITTO_SYMBOL)
#undef ZULAN_MOSQUITTO_SYMBOL
        if (!complete) {
            dynlib::close(h);
            why = std::string(library_name) + ": a function of the MQTT client is missing";
            return false;
        }
        mq = l;
        handle = h;
        started = mq.mosquitto_lib_init() == MOSQ_ERR_SUCCESS;
    }
    if (!started)
        why = "libmosquitto could not start";
    return started;
}

} // namespace

bool valid_name(const std::string& name, bool prefix) {
    if (name.empty() || name.size() > 64)
        return false;
    char before = '/';
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        if (c == '/' && (!prefix || before == '/'))
            return false;
        if (!plain && c != '/')
            return false;
        before = c;
    }
    return before != '/';
}

bool parse_url(const std::string& text, Url& url, std::string& why) {
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        url.tls = false;
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        url.tls = true;
        rest = text.substr(8);
    } else {
        why = "not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
        return false;
    }
    if (rest.find('@') != std::string::npos) {
        why = "credentials do not belong on the command line (others can read it): use --mqtt-credentials FILE "
              "or ZULAN_MQTT_USERNAME and ZULAN_MQTT_PASSWORD";
        return false;
    }
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    url.port = url.tls ? 8883 : 1883;
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) {
            why = "an IPv6 address without its ]";
            return false;
        }
        url.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') {
                why = "not mqtt://HOST[:PORT]";
                return false;
            }
            port = rest.substr(close + 2);
            if (port.empty()) {
                why = "no port after the ':'";
                return false;
            }
        }
    } else if (const size_t colon = rest.find(':'); colon != std::string::npos) {
        url.host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty()) {
            why = "no port after the ':'";
            return false;
        }
    } else {
        url.host = rest;
    }
    if (url.host.empty() || url.host.find_first_of("/?# ") != std::string::npos) {
        why = "no host, or a path (the topics come from --mqtt-prefix and --name)";
        return false;
    }
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::atoi(port.c_str()) < 1 || std::atoi(port.c_str()) > 65535) {
            why = "port " + port + " is not 1-65535";
            return false;
        }
        url.port = std::atoi(port.c_str());
    }
    return true;
}

bool read_credentials(const std::string& path, std::string& username, std::string& password, std::string& why) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec) {
        why = ec.message();
        return false;
    }
    if (!fs::is_regular_file(st)) {
        why = "not a plain file";
        return false;
    }
    const fs::perms loose = fs::perms::group_all | fs::perms::others_all;
    if ((st.permissions() & loose) != fs::perms::none) {
        why = "others may read or change it: chmod 600 it";
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        why = "cannot be read";
        return false;
    }
    username.clear();
    password.clear();
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        if (++lines > 64 || line.size() > 1024) {
            why = "too long for a credentials file";
            return false;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (line.rfind("username=", 0) == 0)
            username = line.substr(9);
        else if (line.rfind("password=", 0) == 0)
            password = line.substr(9);
        else {
            why = "line " + std::to_string(lines) + " is not username=... or password=...";
            return false;
        }
    }
    if (username.empty()) {
        why = "no username=... line";
        return false;
    }
    return true;
}

bool parse_set(const std::string& payload, frontend::SetRequest& r, std::string& why) {
    r = {};
    if (payload.size() > max_payload) {
        why = "message too long";
        return false;
    }
    size_t i = 0;
    auto space = [&] {
        while (i < payload.size() && (payload[i] == ' ' || payload[i] == '\t' || payload[i] == '\r' || payload[i] == '\n'))
            ++i;
    };
    auto fail = [&](const char* what) {
        why = what;
        r = {};
        return false;
    };
    auto string_token = [&](std::string& out) {
        if (i >= payload.size() || payload[i] != '"')
            return false;
        const size_t end = payload.find('"', i + 1);
        if (end == std::string::npos || end - i - 1 > 32)
            return false;
        out = payload.substr(i + 1, end - i - 1);
        for (char c : out)
            if (c == '\\' || static_cast<unsigned char>(c) < 0x20)
                return false;
        i = end + 1;
        return true;
    };
    space();
    if (i >= payload.size() || payload[i] != '{')
        return fail("not a JSON object such as {\"voltage\": 12.5, \"current\": 0.5}");
    ++i;
    space();
    bool first = true;
    while (i < payload.size() && payload[i] != '}') {
        if (!first) {
            if (payload[i] != ',')
                return fail("not a JSON object such as {\"voltage\": 12.5, \"current\": 0.5}");
            ++i;
            space();
        }
        first = false;
        std::string key, value;
        if (!string_token(key))
            return fail("not a JSON object such as {\"voltage\": 12.5, \"current\": 0.5}");
        space();
        if (i >= payload.size() || payload[i] != ':')
            return fail("not a JSON object such as {\"voltage\": 12.5, \"current\": 0.5}");
        ++i;
        space();
        if (i < payload.size() && payload[i] == '"') {
            if (!string_token(value) || value.empty())
                return fail("a value is not a plain string");
        } else {
            const size_t start = i;
            while (i < payload.size() && std::strchr("+-0123456789.eE", payload[i]) && payload[i])
                ++i;
            value = payload.substr(start, i - start);
            if (value.empty() || value.size() > 32)
                return fail("a value is neither a number nor a string");
        }
        space();
        if (key == "voltage" && !r.has_voltage) {
            r.has_voltage = true;
            r.voltage = value;
        } else if (key == "current" && !r.has_current) {
            r.has_current = true;
            r.current = value;
        } else if (key == "voltage" || key == "current") {
            return fail("a key given twice");
        } else {
            return fail("unknown key (only \"voltage\" and \"current\")");
        }
    }
    if (i >= payload.size())
        return fail("not a JSON object such as {\"voltage\": 12.5, \"current\": 0.5}");
    ++i;
    space();
    if (i != payload.size())
        return fail("text after the JSON object");
    if (!r.has_voltage && !r.has_current)
        return fail("neither \"voltage\" nor \"current\" given");
    return true;
}

std::string state_json(const frontend::Snapshot& s) {
    std::string j = "{\"t\":" + fmt("%.3f", s.reading_unix_s);
    j += ",\"voltage_V\":" + fmt("%.1f", s.voltage_V);
    j += ",\"current_A\":" + fmt("%.2f", s.current_A);
    j += ",\"power_W\":" + fmt("%.3f", s.voltage_V * s.current_A);
    j += std::string(",\"mode\":\"") + (s.constant_current ? "CC" : "CV") + "\"";
    j += std::string(",\"program_running\":") + (s.program_running ? "true" : "false");
    if (s.have_set_point) {
        j += ",\"set_voltage_V\":" + fmt("%.1f", s.set_voltage_V);
        j += ",\"set_current_A\":" + fmt("%.2f", s.set_current_A);
    }
    j += ",\"charge_Ah\":" + fmt("%.6f", s.charge_C / 3600.0);
    j += ",\"energy_Wh\":" + fmt("%.6f", s.energy_J / 3600.0);
    return j + "}";
}

std::string result_json(const frontend::SetOutcome& o) {
    if (!o.ok)
        return "{\"ok\":false,\"error\":" + json_string(o.why) + "}";
    return "{\"ok\":true,\"voltage_V\":" + fmt("%.1f", o.voltage_V) + ",\"current_A\":" + fmt("%.2f", o.current_A) + "}";
}

bool Client::open(const Config& config, std::string& why) {
    config_ = config;
    if (!library_ready(why))
        return false;
    const std::string id = "zulan-" + config_.name;
    mosq_ = mq.mosquitto_new(id.c_str(), true, this);
    if (!mosq_) {
        why = "out of memory";
        return false;
    }
    mq.mosquitto_connect_callback_set(mosq_, &connect_cb);
    mq.mosquitto_disconnect_callback_set(mosq_, &disconnect_cb);
    mq.mosquitto_message_callback_set(mosq_, &message_cb);
    if (!config_.username.empty() &&
        mq.mosquitto_username_pw_set(mosq_, config_.username.c_str(),
                                  config_.password.empty() ? nullptr : config_.password.c_str()) != MOSQ_ERR_SUCCESS) {
        why = "the credentials were not taken";
        return false;
    }
    const std::string will = topic("availability");
    mq.mosquitto_will_set(mosq_, will.c_str(), 7, "offline", 1, true);
    if (config_.url.tls) {
        const char* file = config_.ca_file.empty() ? nullptr : config_.ca_file.c_str();
        const char* dir = config_.ca_file.empty() ? "/etc/ssl/certs" : nullptr;
        if (const int rc = mq.mosquitto_tls_set(mosq_, file, dir, nullptr, nullptr, nullptr); rc != MOSQ_ERR_SUCCESS) {
            why = std::string("TLS: ") + mq.mosquitto_strerror(rc);
            return false;
        }
        mq.mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);   // the broker's certificate is verified
    }
    where_ = config_.url.host + ":" + std::to_string(config_.url.port);
    connect_now();
    return true;
}

int Client::handle() const { return mosq_ && state_ != State::down ? mq.mosquitto_socket(mosq_) : -1; }

int Client::timeout_ms(int at_most, bool may_connect) const {
    if (!mosq_)
        return at_most;
    if (state_ != State::down && mq.mosquitto_want_write(mosq_))
        return at_most < 10 ? at_most : 10;
    if (state_ == State::down && may_connect) {
        const double left = (retry_at_ - now_s()) * 1000;
        if (left < at_most)
            return left < 0 ? 0 : static_cast<int>(left) + 1;
    }
    return at_most;
}

void Client::connect_now() {
    state_ = State::connecting;
    connect_started_ = now_s();
    const int rc = address_given_ ? mq.mosquitto_reconnect_async(mosq_)
                                  : mq.mosquitto_connect_async(mosq_, config_.url.host.c_str(), config_.url.port,
                                                            keepalive_s);
    address_given_ = true;   // from now on the library knows the address, also after a failure
    if (rc != MOSQ_ERR_SUCCESS)
        lost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mq.mosquitto_strerror(rc));
}

void Client::lost(const std::string& reason) {
    std::string why = reason;
    while (!why.empty() && why.back() == '.')
        why.pop_back();
    const bool was_up = state_ == State::up;
    state_ = State::down;
    availability_ = -1;
    retry_at_ = now_s() + backoff_s_;
    std::fprintf(stderr, "zulctl: MQTT %s: %s%s; again in %.0f s\n", where_.c_str(), was_up ? "connection lost: " : "",
                 why.c_str(), backoff_s_);
    backoff_s_ = backoff_s_ * 2 > max_backoff_s ? max_backoff_s : backoff_s_ * 2;
}

void Client::service(bool may_connect) {
    if (!mosq_)
        return;
    if (state_ == State::down) {
        if (may_connect && now_s() >= retry_at_)
            connect_now();
        return;
    }
    const int rc = mq.mosquitto_loop(mosq_, 0, 1);
    if (state_ == State::down)
        return;   // the disconnect callback has told it
    if (rc == MOSQ_ERR_TLS) {
        lost(config_.ca_file.empty() ? "TLS failed (does a CA of the system sign the broker's certificate for this name?)"
                                     : "TLS failed (does --mqtt-ca sign the broker's certificate for this name?)");
        return;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        lost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mq.mosquitto_strerror(rc));
        return;
    }
    if (state_ == State::connecting && now_s() - connect_started_ > connect_timeout_s)
        lost("no answer from the broker");
}

void Client::on_connect(int rc) {
    if (rc != 0) {
        lost(std::string("refused: ") + mq.mosquitto_connack_string(rc));
        return;
    }
    state_ = State::up;
    backoff_s_ = 1;
    std::fprintf(stderr, "zulctl: MQTT %s: connected\n", where_.c_str());
    if (config_.allow_set) {
        const std::string set = topic("set");
        mq.mosquitto_subscribe(mosq_, nullptr, set.c_str(), 1);
    }
    announce();
    if (have_snapshot_) {
        published_reading_ = 0;
        publish(last_);
    }
}

void Client::on_disconnect(int rc) {
    if (state_ != State::down && rc != 0)
        lost(mq.mosquitto_strerror(rc));
}

void Client::on_message(const mosquitto_message* m) {
    if (!config_.allow_set || !m->topic || topic("set") != m->topic)
        return;
    const std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    frontend::SetRequest r;
    std::string why;
    frontend::SetOutcome refused;
    if (!parse_set(payload, r, why)) {
        refused.why = why;
        answer(refused);
        return;
    }
    if (requests_.size() >= max_requests) {
        refused.why = "busy: too many set messages waiting";
        answer(refused);
        return;
    }
    requests_.push_back(r);
}

void Client::send(const std::string& t, const std::string& payload, int qos, bool retain) {
    if (state_ != State::up)
        return;
    mq.mosquitto_publish(mosq_, nullptr, t.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
}

void Client::set_availability(bool online) {
    if (availability_ == static_cast<int>(online))
        return;
    availability_ = online;
    send(topic("availability"), online ? "online" : "offline", 1, true);
}

// Home Assistant's discovery: one retained configuration per entity, under one device.
void Client::announce() {
    if (!config_.discovery)
        return;
    std::string node = "zulan_" + config_.name;
    for (char& c : node)
        if (c == '.')
            c = '_';
    const std::string state = json_string(topic("state"));
    const std::string avail = json_string(topic("availability"));
    std::string model = "ZUL power supply";
    if (have_snapshot_)
        model += " " + fmt("%.1f V", last_.limit_voltage_V) + " " + fmt("%.2f A", last_.limit_current_A);
    const std::string device = "{\"identifiers\":[" + json_string(node) + "],\"name\":" + json_string("ZUL " + config_.name) +
                               ",\"manufacturer\":\"ZUL\",\"model\":" + json_string(model) +
                               ",\"sw_version\":" + json_string(last_.version) + "}";
    auto common = [&](const std::string& object, const std::string& name) {
        return "{\"name\":" + json_string(name) + ",\"unique_id\":" + json_string(node + "_" + object) +
               ",\"object_id\":" + json_string(node + "_" + object) + ",\"state_topic\":" + state +
               ",\"availability_topic\":" + avail + ",\"device\":" + device;
    };
    struct Sensor {
        const char *object, *name, *key, *device_class, *unit, *state_class;
    };
    const Sensor sensors[] = {
        {"voltage", "Voltage", "voltage_V", "voltage", "V", "measurement"},
        {"current", "Current", "current_A", "current", "A", "measurement"},
        {"power", "Power", "power_W", "power", "W", "measurement"},
        {"energy", "Energy", "energy_Wh", "energy", "Wh", "total_increasing"},
    };
    for (const Sensor& s : sensors) {
        const std::string config = common(s.object, s.name) + ",\"value_template\":" +
                                   json_string(std::string("{{ value_json.") + s.key + " }}") +
                                   ",\"device_class\":" + json_string(s.device_class) +
                                   ",\"unit_of_measurement\":" + json_string(s.unit) +
                                   ",\"state_class\":" + json_string(s.state_class) + "}";
        send(config_.discovery_prefix + "/sensor/" + node + "/" + s.object + "/config", config, 1, true);
    }
    struct SetPoint {
        const char *object, *name, *key, *json_key, *device_class, *unit;
        double max, step;
    };
    const SetPoint points[] = {
        {"voltage_setpoint", "Voltage set-point", "set_voltage_V", "voltage", "voltage", "V", last_.limit_voltage_V, 0.1},
        {"current_setpoint", "Current set-point", "set_current_A", "current", "current", "A", last_.limit_current_A, 0.01},
    };
    for (const SetPoint& p : points) {
        std::string config = common(p.object, p.name) + ",\"value_template\":" +
                             json_string(std::string("{{ value_json.") + p.key + " }}") +
                             ",\"device_class\":" + json_string(p.device_class) + ",\"unit_of_measurement\":" + json_string(p.unit);
        if (config_.allow_set) {
            // A number Home Assistant can set: its command is our set message.
            config += ",\"command_topic\":" + json_string(topic("set")) + ",\"command_template\":" +
                      json_string(std::string("{\"") + p.json_key + "\": {{ value }}}") + ",\"min\":0,\"max\":" +
                      fmt("%g", p.max) + ",\"step\":" + fmt("%g", p.step) + ",\"mode\":\"box\"}";
            send(config_.discovery_prefix + "/number/" + node + "/" + p.object + "/config", config, 1, true);
        } else {
            // Without --allow-set the set-points can only be seen.
            config += ",\"state_class\":\"measurement\"}";
            send(config_.discovery_prefix + "/sensor/" + node + "/" + p.object + "/config", config, 1, true);
        }
    }
}

void Client::publish(const frontend::Snapshot& s) {
    const bool limits_changed = !have_snapshot_ || s.limit_voltage_V != last_.limit_voltage_V ||
                                s.limit_current_A != last_.limit_current_A;
    last_ = s;
    have_snapshot_ = true;
    if (state_ != State::up)
        return;
    if (limits_changed)
        announce();
    const bool online = s.have_reading && s.fresh;
    set_availability(online);
    if (online && s.readings != published_reading_) {
        published_reading_ = s.readings;
        send(topic("state"), state_json(s), 0, false);
    }
}

bool Client::take_request(frontend::SetRequest& r) {
    if (requests_.empty())
        return false;
    r = requests_.front();
    requests_.pop_front();
    return true;
}

void Client::answer(const frontend::SetOutcome& o) { send(topic("result"), result_json(o), 1, false); }

void Client::close() {
    if (!mosq_)
        return;
    if (state_ == State::up) {
        send(topic("availability"), "offline", 1, true);
        mq.mosquitto_disconnect(mosq_);
        // Hand the last messages and the disconnect to the broker, a short while at most.
        for (int i = 0; i < 20 && mq.mosquitto_want_write(mosq_); ++i)
            mq.mosquitto_loop(mosq_, 10, 1);
        mq.mosquitto_loop(mosq_, 10, 1);
    }
    mq.mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    state_ = State::down;
}

} // namespace mqtt
