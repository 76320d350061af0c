// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/front/mqtt.h"

#include "ctl/front/credential.h"
#include "ctl/front/dynlib.h"
#include "ctl/front/vocabulary.h"
#include "ctl/json.h"
#include "ctl/say.h"
#include "platform/socket.h"
#include "platform/wakeup.h"
#include "protocol/RECORD.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mosquitto.h>
#include <mutex>
#include <system_error>

// OpenSSL as libmosquitto has it loaded, for a broker given by a host name over TLS: the
// client connects to each of the name's addresses in turn, and libmosquitto would check the
// certificate against the address it is given. So the client gives it a TLS context of its
// own that checks the name given (and sends it as the server name). The few functions are
// declared here as OpenSSL 1.1 and 3 define them, and found through libmosquitto's handle:
// the build needs no OpenSSL headers, and they are surely the ones libmosquitto uses.
extern "C" {
struct ssl_st;
struct ssl_ctx_st;
struct ssl_method_st;
struct X509_VERIFY_PARAM_st;
const ssl_method_st* TLS_client_method();
ssl_ctx_st* SSL_CTX_new(const ssl_method_st* method);
void SSL_CTX_free(ssl_ctx_st* ctx);
void SSL_CTX_set_verify(ssl_ctx_st* ctx, int mode, int (*verify)(int, void*));
int SSL_CTX_load_verify_locations(ssl_ctx_st* ctx, const char* file, const char* dir);
X509_VERIFY_PARAM_st* SSL_CTX_get0_param(ssl_ctx_st* ctx);
int X509_VERIFY_PARAM_set1_host(X509_VERIFY_PARAM_st* param, const char* name, size_t length);
void X509_VERIFY_PARAM_set_hostflags(X509_VERIFY_PARAM_st* param, unsigned flags);
void SSL_CTX_set_info_callback(ssl_ctx_st* ctx, void (*callback)(const ssl_st*, int, int));
ssl_ctx_st* SSL_get_SSL_CTX(const ssl_st* ssl);
long SSL_ctrl(ssl_st* ssl, int command, long larg, void* parg);
int SSL_CTX_set_ex_data(ssl_ctx_st* ctx, int index, void* data);
void* SSL_CTX_get_ex_data(const ssl_ctx_st* ctx, int index);
}

namespace mqtt {
namespace {

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// libmosquitto is loaded when the first client opens: it brings OpenSSL, whose loading every
// one-shot command of zulctl would otherwise pay for.
#define ZULAN_MOSQUITTO_FUNCTIONS(X)                                                            \
    X(connack_string) X(connect_async) X(connect_callback_set) X(destroy) X(disconnect)         \
    X(disconnect_callback_set) X(int_option) X(lib_init) X(loop) X(message_callback_set) X(new) \
    X(publish) X(socket) X(strerror) X(subscribe) X(tls_opts_set) X(tls_set) X(username_pw_set) \
    X(void_option) X(want_write) X(will_set)
struct Library {
#define ZULAN_MOSQUITTO_POINTER(name) decltype(&::mosquitto_##name) mosquitto_##name = nullptr;
    ZULAN_MOSQUITTO_FUNCTIONS(ZULAN_MOSQUITTO_POINTER)
#undef ZULAN_MOSQUITTO_POINTER
};
Library mq;
constexpr const char* library_name = "libmosquitto.so.1";

#define ZULAN_OPENSSL_FUNCTIONS(X)                                                               \
    X(TLS_client_method) X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_set_verify)                   \
    X(SSL_CTX_load_verify_locations) X(SSL_CTX_get0_param) X(X509_VERIFY_PARAM_set1_host)       \
    X(X509_VERIFY_PARAM_set_hostflags) X(SSL_CTX_set_info_callback) X(SSL_get_SSL_CTX) X(SSL_ctrl) \
    X(SSL_CTX_set_ex_data) X(SSL_CTX_get_ex_data)
struct OpenSsl {
#define ZULAN_OPENSSL_POINTER(name) decltype(&::name) name = nullptr;
    ZULAN_OPENSSL_FUNCTIONS(ZULAN_OPENSSL_POINTER)
#undef ZULAN_OPENSSL_POINTER
};
OpenSsl ssl;
bool have_ssl = false;   // all of them found
// OpenSSL's constants of these functions (the same in 1.1 and 3).
constexpr int ssl_verify_peer = 0x01;                   // SSL_VERIFY_PEER
constexpr int ssl_cb_handshake_start = 0x10;            // SSL_CB_HANDSHAKE_START
constexpr int ssl_ctrl_set_tlsext_hostname = 55;        // SSL_CTRL_SET_TLSEXT_HOSTNAME
constexpr long tlsext_nametype_host_name = 0;           // TLSEXT_NAMETYPE_host_name
constexpr unsigned x509_no_partial_wildcards = 0x4;     // X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS

// Loaded and started once, on the loop's thread before any client's thread starts; false
// with why.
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
        OpenSsl o;
        bool all = true;
#define ZULAN_OPENSSL_SYMBOL(name) all = dynlib::find(h, #name, o.name) && all;
        ZULAN_OPENSSL_FUNCTIONS(ZULAN_OPENSSL_SYMBOL)
#undef ZULAN_OPENSSL_SYMBOL
        if (all)
            ssl = o;
        have_ssl = all;
    }
    if (!started)
        why = "libmosquitto could not start";
    return started;
}

// The name given, as the server name of each handshake: libmosquitto sets the address it
// connects to, and a broker behind a TLS proxy is found by its name.
void handshake_started(const ssl_st* s, int where, int) {
    if (!(where & ssl_cb_handshake_start))
        return;
    if (void* name = ssl.SSL_CTX_get_ex_data(ssl.SSL_get_SSL_CTX(s), 0))
        ssl.SSL_ctrl(const_cast<ssl_st*>(s), ssl_ctrl_set_tlsext_hostname, tlsext_nametype_host_name, name);
}

std::string shown(const std::string& address, int port) {
    return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string without_dots(std::string why) {
    while (!why.empty() && why.back() == '.')
        why.pop_back();
    return why;
}

std::string with_underscores(std::string s) {
    for (char& c : s)
        if (c == '.' || c == '/')
            c = '_';
    return s;
}

// The entities of a supply: {component, object}, the set-points in both components (a number
// with --allow-set, else a sensor).
struct Entity {
    const char *object, *name, *key, *device_class, *unit;
};
const Entity sensors[] = {
    {"voltage", "Voltage", "voltage_V", "voltage", "V"},
    {"current", "Current", "current_A", "current", "A"},
    {"power", "Power", "power_W", "power", "W"},
    {"energy", "Energy", "energy_Wh", "energy", "Wh"},
};
const Entity set_points[] = {
    {"voltage_setpoint", "Voltage set-point", "voltage_set_V", "voltage", "V"},
    {"current_setpoint", "Current set-point", "current_set_A", "current", "A"},
};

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
    if (!credential::private_file(path, why))
        return false;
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
    return vocabulary::read_set_point(payload, r, why);
}

std::string state_json(const frontend::Snapshot& s) {
    using namespace vocabulary;
    const bool set_point_now = s.set_point_current();
    std::string j = "{" + reading(s).substr(1);
    if (set_point_now)
        j += set_point(s.set_voltage_V, s.set_current_A, false);
    j += totals(s);
    // The keys of the last release, for this one.
    j += std::string(",\"program_running\":") + (s.program_running ? "true" : "false");
    if (set_point_now)
        j += ",\"set_voltage_V\":" + number("%.1f", s.set_voltage_V) + ",\"set_current_A\":" + number("%.2f", s.set_current_A);
    return j + "}";
}

std::string result_json(const frontend::SetOutcome& o) {
    if (!o.ok)
        return "{\"ok\":false,\"error\":" + json_string(o.why) + "}";
    const std::string v = vocabulary::number("%.1f", o.voltage_V), i = vocabulary::number("%.2f", o.current_A);
    // voltage_V and current_A: the keys of the last release, for this one.
    return "{\"ok\":true" + vocabulary::set_point(o.voltage_V, o.current_A, false) + ",\"voltage_V\":" + v +
           ",\"current_A\":" + i + "}";
}

std::vector<std::string> supplies_of(const Config& c) {
    return c.supplies.empty() ? std::vector<std::string>{c.name} : c.supplies;
}

std::string topic(const Config& c, const std::string& name, const char* leaf) {
    return c.prefix + "/" + name + "/" + leaf;
}

std::string client_id(const std::string& prefix, const std::string& name) {
    if (prefix == default_prefix)
        return "zulan-" + name;
    std::string id = "zulan-" + prefix + ":" + name;
    for (char& c : id)
        if (c == '/')
            c = ':';
    return id;
}

std::string node_id(const std::string& prefix, const std::string& name) {
    return with_underscores("zulan_" + (prefix == default_prefix ? "" : prefix + "_") + name);
}

bool check(const Config& c, std::string& why) {
    if (!valid_name(c.prefix, true)) {
        why = "the prefix " + c.prefix + ": only letters, digits, '-', '_', '.' and '/' between parts";
        return false;
    }
    std::map<std::string, std::string> ids;   // node id -> the name it came from
    for (const std::string& n : supplies_of(c)) {
        if (!valid_name(n, false)) {
            why = "the name " + n + ": only letters, digits, '-', '_' and '.' (at most 64)";
            return false;
        }
        const auto [at, fresh] = ids.emplace(node_id(c.prefix, n), n);
        if (!fresh) {
            why = at->second == n ? "the supply " + n + " is named twice"
                                  : "the names " + at->second + " and " + n + " give one id, " + at->first +
                                        " (Home Assistant's): rename one";
            return false;
        }
    }
    if (!valid_name(c.name, false)) {
        why = "the name " + c.name + ": only letters, digits, '-', '_' and '.' (at most 64)";
        return false;
    }
    return true;
}

std::vector<Message> discovery(const Config& c, const frontend::Snapshot& s, bool clear) {
    std::vector<Message> out;
    if (!c.discovery)
        return out;
    const std::string node = node_id(c.prefix, s.name);
    auto config_topic = [&](const char* component, const char* object) {
        return c.discovery_prefix + "/" + component + "/" + node + "/" + object + "/config";
    };
    // The set-points in the component not announced now: what a server without (or with)
    // --allow-set announced before.
    if (clear)
        for (const Entity& e : set_points)
            out.push_back({config_topic(c.allow_set ? "sensor" : "number", e.object), ""});
    const std::string own = topic(c, s.name, "availability"), will = topic(c, c.name, "availability");
    // A supply shows available while both it and the server say so.
    const std::string availability =
        own == will ? ",\"availability_topic\":" + json_string(own)
                    : ",\"availability\":[{\"topic\":" + json_string(own) + "},{\"topic\":" + json_string(will) +
                          "}],\"availability_mode\":\"all\"";
    std::string model = "ZUL power supply";
    if (s.have_limits)
        model += " " + vocabulary::number("%.1f V", s.limit_voltage_V) + " " + vocabulary::number("%.2f A", s.limit_current_A);
    const std::string shown_name = c.prefix == default_prefix ? s.name : c.prefix + "/" + s.name;
    const std::string device = "{\"identifiers\":[" + json_string(node) + "],\"name\":" + json_string("ZUL " + shown_name) +
                               ",\"manufacturer\":\"ZUL\",\"model\":" + json_string(model) +
                               ",\"sw_version\":" + json_string(s.version) + "}";
    auto common = [&](const Entity& e) {
        return "{\"name\":" + json_string(e.name) + ",\"unique_id\":" + json_string(node + "_" + e.object) +
               ",\"object_id\":" + json_string(node + "_" + e.object) +
               ",\"state_topic\":" + json_string(topic(c, s.name, "state")) + availability + ",\"device\":" + device +
               ",\"value_template\":" + json_string(std::string("{{ value_json.") + e.key + " }}") +
               ",\"device_class\":" + json_string(e.device_class) + ",\"unit_of_measurement\":" + json_string(e.unit);
    };
    for (const Entity& e : sensors) {
        const bool energy = std::string(e.object) == "energy";
        out.push_back({config_topic("sensor", e.object),
                       common(e) + ",\"state_class\":" + json_string(energy ? "total_increasing" : "measurement") + "}"});
    }
    for (const Entity& e : set_points) {
        if (!c.allow_set) {
            // Without --allow-set the set-points can only be seen.
            out.push_back({config_topic("sensor", e.object), common(e) + ",\"state_class\":\"measurement\"}"});
            continue;
        }
        // A number Home Assistant can set: its command is our set message. The least it may
        // ask is the supply's least: 0 V (allowed), 0.01 A (its step; 0 A is refused).
        const bool volts = std::string(e.object) == "voltage_setpoint";
        std::string config = common(e) + ",\"command_topic\":" + json_string(topic(c, s.name, "set")) +
                             ",\"command_template\":" + json_string(std::string("{\"") + e.key + "\": {{ value }}}") +
                             ",\"min\":" + (volts ? "0" : "0.01");
        if (s.have_limits)
            config += ",\"max\":" + vocabulary::number("%g", volts ? s.limit_voltage_V : s.limit_current_A);
        config += ",\"step\":" + std::string(volts ? "0.1" : "0.01") + ",\"mode\":\"box\"}";
        out.push_back({config_topic("number", e.object), config});
    }
    return out;
}

// ---------------------------------------------------------------------------- the client's thread

// Everything the client's thread uses; the loop's side touches only what m guards, and the
// events. It lives as long as either side holds it: a thread left looking a name up at the
// end keeps it.
struct Worker {
    Config config;
    std::string where;   // HOST:PORT as given, for messages
    mosquitto* mosq = nullptr;
    ssl_ctx_st* tls = nullptr;   // ours, when the client checks the name itself
    bool by_name = false;        // libmosquitto connects by name: only its first address

    // Shared with the loop.
    std::mutex m;
    std::condition_variable ended_cv;
    std::deque<frontend::Snapshot> snapshots;
    std::deque<std::pair<std::string, frontend::SetOutcome>> answers;
    std::deque<Request> requests;
    std::deque<std::string> messages;
    bool stop = false;
    bool looking_up = false;   // in a name lookup that nothing can cut short
    bool abandoned = false;    // close() did not wait for the end: touch nothing more
    bool finishing = false, ended = false;
    std::atomic<bool> up_now{false};
    wakeup::Event to_loop;     // a request or a message waits
    wakeup::Event to_thread;   // a snapshot, an answer or the end waits

    // The thread's own.
    enum class State { down, connecting, up };
    State state = State::down;
    double retry_at = 0, backoff_s = 1, started = 0;
    std::vector<std::string> addresses;   // of this attempt, in the resolver's order
    size_t next = 0;
    std::string current;                  // the address being connected to
    std::vector<std::string> failed;      // "ADDRESS: why", of this attempt
    int connack = -1;                     // the callbacks' news of one turn
    bool dropped = false;
    int drop_rc = 0;
    struct Supply {
        bool have = false;
        frontend::Snapshot last;
        uint64_t published = 0;   // the reading last published
        int availability = -1;    // last published: -1 nothing, 0 offline, 1 online
        bool cleared = false;     // the discovery of other options cleared, once at start
    };
    std::map<std::string, Supply> supplies;
    bool own_topic = false;   // the will's topic is no supply's: the connection says "online" there

    static constexpr size_t max_messages = 64;
    static constexpr size_t max_snapshots = 256;

    void run();
    bool take_news();
    void step();
    void wait(int socket, int timeout_ms);
    void attempt();
    bool lookup_begins();
    bool lookup_ends();
    void try_next();
    void address_failed(const std::string& why);
    void all_failed();
    void lost(const std::string& why);
    void on_up();
    void turn();
    void update(const frontend::Snapshot& s);
    void publish_supply(Supply& p);
    void announce(Supply& p);
    void send(const std::string& topic, const std::string& payload, int qos, bool retain);
    void say(const std::string& text);
    void refuse(const std::string& supply, const std::string& why);
    void on_message(const mosquitto_message* m);
    void finish();
    std::string reason(int rc, int error) const;
};

namespace {

void connect_cb(mosquitto*, void* w, int rc) { static_cast<Worker*>(w)->connack = rc; }
void disconnect_cb(mosquitto*, void* w, int rc) {
    static_cast<Worker*>(w)->dropped = true;
    static_cast<Worker*>(w)->drop_rc = rc;
}
void message_cb(mosquitto*, void* w, const mosquitto_message* m) { static_cast<Worker*>(w)->on_message(m); }

} // namespace

std::string Worker::reason(int rc, int error) const {
    if (rc == MOSQ_ERR_ERRNO)
        return std::generic_category().message(error);
    if (rc == MOSQ_ERR_TLS)
        return config.ca_file.empty() ? "TLS failed (does a CA of the system sign the broker's certificate for this name?)"
                                      : "TLS failed (does --mqtt-ca sign the broker's certificate for this name?)";
    return without_dots(mq.mosquitto_strerror(rc));
}

void Worker::say(const std::string& text) {
    std::lock_guard<std::mutex> l(m);
    if (messages.size() < max_messages)
        messages.push_back(text);
    to_loop.set();
}

void Worker::run() {
    while (take_news())
        step();
    finish();
}

// The loop's news: snapshots and answers to publish. false once the end is asked for.
bool Worker::take_news() {
    std::deque<frontend::Snapshot> snaps;
    std::deque<std::pair<std::string, frontend::SetOutcome>> outcomes;
    {
        std::lock_guard<std::mutex> l(m);
        if (stop)
            return false;
        snaps.swap(snapshots);
        outcomes.swap(answers);
        to_thread.clear();
    }
    for (const frontend::Snapshot& s : snaps)
        update(s);
    for (const auto& [supply, outcome] : outcomes)
        send(topic(config, supply, "result"), result_json(outcome), 1, false);
    return true;
}

void Worker::wait(int socket, int timeout_ms) {
    std::vector<net::Watch> watches{{to_thread.handle()}};
    if (socket >= 0)
        watches.push_back({socket, true, mq.mosquitto_want_write(mosq)});
    std::vector<bool> ready;
    net::wait_for(watches, ready, timeout_ms);
}

void Worker::step() {
    if (state == State::down) {
        const double left = retry_at - now_s();
        if (left <= 0)
            attempt();
        else
            wait(-1, static_cast<int>(left * 1000) + 1);
        return;
    }
    wait(mq.mosquitto_socket(mosq), state == State::connecting ? 100 : 1000);
    turn();
}

// A new attempt: the name looked up (here, off the loop: it may take as long as the name
// servers take), then each address in turn.
void Worker::attempt() {
    addresses.clear();
    failed.clear();
    next = 0;
    const std::string& host = config.url.host;
    if (net::numeric_address(host)) {
        addresses.push_back(host);
    } else {
        if (!lookup_begins())
            return;
        std::string error;
        const bool found = net::look_up(host, addresses, error);
        if (!lookup_ends())
            return;
        if (!found) {
            lost("cannot look " + host + " up: " + without_dots(error));
            return;
        }
    }
    try_next();
}

// Around a name lookup, which nothing can cut short: false when the end was asked for
// meanwhile (close() may not have waited: touch nothing more).
bool Worker::lookup_begins() {
    std::lock_guard<std::mutex> l(m);
    looking_up = !stop;
    return !stop;
}

bool Worker::lookup_ends() {
    std::lock_guard<std::mutex> l(m);
    looking_up = false;
    return !stop;
}

void Worker::try_next() {
    while (next < addresses.size() && !(by_name && next > 0)) {
        current = addresses[next++];
        int rc, error;
        if (by_name) {
            // libmosquitto looks the name up again, here on this thread.
            if (!lookup_begins())
                return;
            rc = mq.mosquitto_connect_async(mosq, config.url.host.c_str(), config.url.port, keepalive_s);
            error = errno;
            if (!lookup_ends())
                return;
        } else {
            rc = mq.mosquitto_connect_async(mosq, current.c_str(), config.url.port, keepalive_s);
            error = errno;
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            state = State::connecting;
            started = now_s();
            return;
        }
        failed.push_back(shown(current, config.url.port) + ": " + reason(rc, error));
    }
    all_failed();
}

void Worker::address_failed(const std::string& why) {
    failed.push_back(shown(current, config.url.port) + ": " + without_dots(why));
    try_next();
}

// Every address refused, or none answered: one line that names each with its reason.
void Worker::all_failed() {
    std::string why;
    if (net::numeric_address(config.url.host) && failed.size() == 1) {
        why = failed[0].substr(failed[0].find(": ") + 2);
    } else {
        for (const std::string& f : failed)
            why += (why.empty() ? "" : "; ") + f;
        if (by_name && addresses.size() > 1) {
            std::string others;
            for (size_t i = 1; i < addresses.size(); ++i)
                others += (others.empty() ? "" : ", ") + shown(addresses[i], config.url.port);
            why += "; not tried (this libmosquitto checks the certificate only against the name it connects to): " +
                   others;
        }
    }
    lost(why);
}

void Worker::lost(const std::string& why) {
    const bool was_up = state == State::up;
    state = State::down;
    up_now = false;
    for (auto& [name, p] : supplies)
        p.availability = -1;
    retry_at = now_s() + backoff_s;
    say("MQTT " + where + ": " + (was_up ? "connection lost: " : "") + without_dots(why) + "; again in " +
        vocabulary::number("%.0f", backoff_s) + " s");
    backoff_s = backoff_s * 2 > max_backoff_s ? max_backoff_s : backoff_s * 2;
}

// After a wait: what the socket has, the callbacks' news, and what it means.
void Worker::turn() {
    connack = -1;
    dropped = false;
    errno = 0;
    const int rc = mq.mosquitto_loop(mosq, 0, 1);
    const int error = errno;
    if (connack > 0) {
        // The broker answered and refused: another address would be the same broker.
        lost(std::string("refused: ") + mq.mosquitto_connack_string(connack));
        return;
    }
    if (connack == 0 && state == State::connecting)
        on_up();
    const int socket = mq.mosquitto_socket(mosq);
    std::string why;
    if (rc != MOSQ_ERR_SUCCESS)
        why = reason(rc, error);
    else if (dropped)
        why = reason(drop_rc == 0 ? MOSQ_ERR_CONN_LOST : drop_rc, error);
    else if (socket < 0 || net::broken(socket, why))
        why = why.empty() ? "the connection was closed" : why;
    else if (state == State::connecting && now_s() - started > connect_timeout_s)
        why = "no answer from the broker";
    else
        return;
    if (state == State::up)
        lost(why);
    else
        address_failed(why);
}

void Worker::on_up() {
    state = State::up;
    backoff_s = 1;
    up_now = true;
    say("MQTT " + where + ": connected" +
        (addresses.size() > 1 ? " (to " + shown(current, config.url.port) + ")" : std::string()));
    if (config.allow_set)
        for (const auto& [name, p] : supplies) {
            const std::string set = topic(config, name, "set");
            mq.mosquitto_subscribe(mosq, nullptr, set.c_str(), 1);
        }
    if (own_topic)
        send(topic(config, config.name, "availability"), "online", 1, true);
    for (auto& [name, p] : supplies) {
        if (!p.have)
            continue;
        announce(p);
        p.published = 0;
        publish_supply(p);
    }
}

void Worker::update(const frontend::Snapshot& s) {
    const auto at = supplies.find(s.name);
    if (at == supplies.end())
        return;
    Supply& p = at->second;
    const bool limits_changed = !p.have || s.have_limits != p.last.have_limits ||
                                s.limit_voltage_V != p.last.limit_voltage_V || s.limit_current_A != p.last.limit_current_A;
    p.last = s;
    p.have = true;
    if (state != State::up)
        return;
    if (limits_changed)
        announce(p);
    publish_supply(p);
}

void Worker::publish_supply(Supply& p) {
    const bool online = p.last.have_reading && p.last.fresh;
    if (p.availability != static_cast<int>(online)) {
        p.availability = online;
        send(topic(config, p.last.name, "availability"), online ? "online" : "offline", 1, true);
    }
    if (online && p.last.readings != p.published) {
        p.published = p.last.readings;
        send(topic(config, p.last.name, "state"), state_json(p.last), 0, false);
    }
}

void Worker::announce(Supply& p) {
    for (const Message& msg : discovery(config, p.last, !p.cleared))
        send(msg.topic, msg.payload, 1, true);
    p.cleared = true;
}

void Worker::send(const std::string& t, const std::string& payload, int qos, bool retain) {
    if (state != State::up)
        return;
    mq.mosquitto_publish(mosq, nullptr, t.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
}

void Worker::refuse(const std::string& supply, const std::string& why) {
    frontend::SetOutcome o;
    o.why = why;
    send(topic(config, supply, "result"), result_json(o), 1, false);
}

void Worker::on_message(const mosquitto_message* msg) {
    if (!config.allow_set || !msg->topic)
        return;
    std::string supply;
    for (const auto& [name, p] : supplies)
        if (topic(config, name, "set") == msg->topic)
            supply = name;
    // An empty message clears a retained one: there is nothing to set.
    if (supply.empty() || msg->payloadlen <= 0)
        return;
    if (msg->retain) {
        // Stored on the broker and replayed at subscription (a live message never carries
        // the flag): it may be left from an earlier run, and applying it at every start
        // would change the supply with nobody asking.
        refuse(supply, "a retained set message is not applied (it may be left from an earlier run): publish set "
                       "messages without the retain flag, and clear this one with an empty retained message");
        say("MQTT " + where + ": a retained set message on " + msg->topic + " was not applied");
        return;
    }
    const std::string payload(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    Request r;
    r.supply = supply;
    std::string why;
    if (!parse_set(payload, r.set, why)) {
        refuse(supply, why);
        return;
    }
    {
        std::lock_guard<std::mutex> l(m);
        if (requests.size() < max_requests) {
            requests.push_back(r);
            to_loop.set();
            return;
        }
    }
    refuse(supply, "busy: too many set messages waiting");
}

// "offline" for each supply and the connection, an orderly disconnect, then the library let go.
void Worker::finish() {
    if (state == State::up) {
        for (const auto& [name, p] : supplies)
            send(topic(config, name, "availability"), "offline", 1, true);
        if (own_topic)
            send(topic(config, config.name, "availability"), "offline", 1, true);
        mq.mosquitto_disconnect(mosq);
        // Hand the last messages and the disconnect to the broker, a short while at most.
        const double until = now_s() + close_wait_s;
        while (now_s() < until && mq.mosquitto_want_write(mosq))
            mq.mosquitto_loop(mosq, 10, 1);
        mq.mosquitto_loop(mosq, 10, 1);
    }
    {
        std::lock_guard<std::mutex> l(m);
        if (abandoned)
            return;
        finishing = true;
    }
    mq.mosquitto_destroy(mosq);
    mosq = nullptr;
    if (tls)
        ssl.SSL_CTX_free(tls);
    tls = nullptr;
    {
        std::lock_guard<std::mutex> l(m);
        ended = true;
    }
    ended_cv.notify_all();
}

// ---------------------------------------------------------------------------- the loop's side

bool Client::open(const Config& config, std::string& why) {
    close();
    if (!check(config, why) || !library_ready(why))
        return false;
    auto w = std::make_shared<Worker>();
    w->config = config;
    w->where = shown(config.url.host, config.url.port);
    for (const std::string& n : supplies_of(config))
        w->supplies[n];
    w->own_topic = !w->supplies.count(config.name);
    w->mosq = mq.mosquitto_new(client_id(config.prefix, config.name).c_str(), true, w.get());
    if (!w->mosq) {
        why = "out of memory";
        return false;
    }
    auto fail = [&](const std::string& text) {
        why = text;
        mq.mosquitto_destroy(w->mosq);
        if (w->tls)
            ssl.SSL_CTX_free(w->tls);
        return false;
    };
    mq.mosquitto_connect_callback_set(w->mosq, &connect_cb);
    mq.mosquitto_disconnect_callback_set(w->mosq, &disconnect_cb);
    mq.mosquitto_message_callback_set(w->mosq, &message_cb);
    if (!config.username.empty() &&
        mq.mosquitto_username_pw_set(w->mosq, config.username.c_str(),
                                     config.password.empty() ? nullptr : config.password.c_str()) != MOSQ_ERR_SUCCESS)
        return fail("the credentials were not taken");
    const std::string will = topic(config, config.name, "availability");
    mq.mosquitto_will_set(w->mosq, will.c_str(), 7, "offline", 1, true);
    if (config.url.tls) {
        const char* file = config.ca_file.empty() ? nullptr : config.ca_file.c_str();
        const char* dir = config.ca_file.empty() ? "/etc/ssl/certs" : nullptr;
        if (!net::numeric_address(config.url.host) && have_ssl) {
            // Connected to an address, the certificate checked against the name given.
            w->tls = ssl.SSL_CTX_new(ssl.TLS_client_method());
            if (!w->tls)
                return fail("TLS: no context could be made");
            if (ssl.SSL_CTX_load_verify_locations(w->tls, file, dir) != 1)
                return fail(std::string("TLS: no CA certificate could be read from ") + (file ? file : dir));
            ssl.SSL_CTX_set_verify(w->tls, ssl_verify_peer, nullptr);
            X509_VERIFY_PARAM_st* param = ssl.SSL_CTX_get0_param(w->tls);
            ssl.X509_VERIFY_PARAM_set_hostflags(param, x509_no_partial_wildcards);
            const std::string& host = w->config.url.host;
            if (ssl.X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
                return fail("TLS: the name " + host + " cannot be checked");
            ssl.SSL_CTX_set_ex_data(w->tls, 0, const_cast<char*>(host.c_str()));
            ssl.SSL_CTX_set_info_callback(w->tls, &handshake_started);
            if (mq.mosquitto_void_option(w->mosq, MOSQ_OPT_SSL_CTX, w->tls) != MOSQ_ERR_SUCCESS ||
                mq.mosquitto_int_option(w->mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) != MOSQ_ERR_SUCCESS)
                return fail("TLS: libmosquitto does not take a context of ours");
        } else {
            // An address given is checked as given; a name without OpenSSL found here is
            // connected to by name.
            w->by_name = !net::numeric_address(config.url.host);
            if (const int rc = mq.mosquitto_tls_set(w->mosq, file, dir, nullptr, nullptr, nullptr); rc != MOSQ_ERR_SUCCESS)
                return fail(std::string("TLS: ") + mq.mosquitto_strerror(rc));
            mq.mosquitto_tls_opts_set(w->mosq, 1, nullptr, nullptr);   // the broker's certificate is verified
        }
    }
    worker_ = w;
    thread_ = std::thread([w] { w->run(); });
    return true;
}

int Client::handle() const { return worker_ ? worker_->to_loop.handle() : -1; }

bool Client::connected() const { return worker_ && worker_->up_now; }

void Client::service() {
    if (!worker_)
        return;
    std::deque<std::string> said;
    {
        std::lock_guard<std::mutex> l(worker_->m);
        said.swap(worker_->messages);
        if (worker_->requests.empty())
            worker_->to_loop.clear();
    }
    for (const std::string& line : said)
        note(line);
}

void Client::publish(const frontend::Snapshot& s) {
    if (!worker_)
        return;
    std::lock_guard<std::mutex> l(worker_->m);
    worker_->snapshots.push_back(s);
    if (worker_->snapshots.size() > Worker::max_snapshots)
        worker_->snapshots.pop_front();
    worker_->to_thread.set();
}

bool Client::take_request(Request& r) {
    if (!worker_)
        return false;
    std::lock_guard<std::mutex> l(worker_->m);
    const bool any = !worker_->requests.empty();
    if (any) {
        r = std::move(worker_->requests.front());
        worker_->requests.pop_front();
    }
    if (worker_->requests.empty() && worker_->messages.empty())
        worker_->to_loop.clear();
    return any;
}

void Client::answer(const std::string& supply, const frontend::SetOutcome& o) {
    if (!worker_)
        return;
    std::lock_guard<std::mutex> l(worker_->m);
    worker_->answers.emplace_back(supply, o);
    worker_->to_thread.set();
}

void Client::close() {
    if (!worker_)
        return;
    std::unique_lock<std::mutex> l(worker_->m);
    worker_->stop = true;
    worker_->to_thread.set();
    // A lookup cannot be cut short and there is nothing to say while it lasts: the thread is
    // left to end alone when it comes back (the process may end first).
    bool done = !worker_->looking_up &&
                worker_->ended_cv.wait_for(l, std::chrono::duration<double>(close_wait_s + 0.1), [&] {
                    return worker_->ended || worker_->finishing || worker_->looking_up;
                });
    done = done && !worker_->looking_up;
    if (!done)
        worker_->abandoned = true;
    l.unlock();
    if (done)
        thread_.join();
    else
        thread_.detach();
    worker_.reset();
}

} // namespace mqtt
