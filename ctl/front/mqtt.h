// SPDX-License-Identifier: GPL-3.0-or-later
// The MQTT front end (libmosquitto). One connection to the broker publishes one or more
// supplies, each under PREFIX/NAME: state (the reading as JSON, each poll), availability
// ("online"/"offline", retained), set (new set-points, only with --allow-set) and result (the
// outcome of each set); the connection's own availability, PREFIX/SERVER/availability, is its
// last will, and for the one supply of today's command line it is that supply's topic. With
// discovery, Home Assistant's configuration topics describe each supply's sensors and
// set-point numbers.
//
// The client runs on a thread of its own: looking the broker's name up (a name server may
// not answer for seconds), connecting to each of its addresses in turn, the broker coming
// and going with back-off. The loop's side never waits: publish() and answer() hand over and
// return at once; set requests wait in a queue that the loop takes from when handle() is
// readable; the client's messages are printed on the loop's thread by service().
#pragma once

#include "ctl/front/frontend.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mqtt {

struct Url {
    bool tls = false;
    std::string host;
    int port = 0;
};

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT] ([V6] for an IPv6 address). Credentials in the
// URL are refused: they would be seen by every user of the machine (ps, /proc).
bool parse_url(const std::string& text, Url& url, std::string& why);

// A credentials file: "username=..." and "password=..." lines. Refused unless it is a plain
// file that nobody but its owner and this process's user may read or change
// (credential::private_file: mode 0600 or 0400, or systemd's credential with its list entry).
bool read_credentials(const std::string& path, std::string& username, std::string& password, std::string& why);

// A set message: a JSON object with "voltage_set_V" (or the older "voltage") and/or
// "current_set_A" (or "current"), each a number or a string ({"voltage_set_V": 12.5,
// "current_set_A": "0.5"}). The values are taken as text; the core checks them.
bool parse_set(const std::string& payload, frontend::SetRequest& r, std::string& why);

// NAME or a topic PREFIX of letters, digits and - _ . (a prefix also '/' between its
// parts): nothing that MQTT reads as a wildcard or an extra level.
bool valid_name(const std::string& name, bool prefix);

// The state JSON of a fresh reading: the set-point only while it is current (known from this
// supply, which answers now).
std::string state_json(const frontend::Snapshot& s);
// The outcome of a set as JSON.
std::string result_json(const frontend::SetOutcome& o);

constexpr const char* default_prefix = "zulan";

struct Config {
    Url url;
    std::string ca_file;             // mqtts: the CA certificates; "" for the system's
    std::string username, password;  // "" for none
    std::string prefix = default_prefix;
    // The connection's name: its client id and its availability topic (the last will),
    // PREFIX/NAME/availability.
    std::string name;
    // The supplies it publishes, by name; none: the one named name, whose availability is
    // then the will's topic, as it always was.
    std::vector<std::string> supplies;
    bool discovery = false;
    std::string discovery_prefix = "homeassistant";
    bool allow_set = false;
};

// The supplies the connection publishes: supplies, or {name}.
std::vector<std::string> supplies_of(const Config& c);
// PREFIX/NAME/LEAF.
std::string topic(const Config& c, const std::string& name, const char* leaf);
// The broker's client id: "zulan-NAME" with the default prefix (as it always was), else
// "zulan-PREFIX:NAME" with the prefix's '/' as ':' (no two prefixes and names give one id).
std::string client_id(const std::string& prefix, const std::string& name);
// Home Assistant's node id of a supply: "zulan_NAME" with the default prefix (as it always
// was), else "zulan_PREFIX_NAME"; '.' and '/' become '_'.
std::string node_id(const std::string& prefix, const std::string& name);
// Checks the names: each valid, no two supplies with one node id (bench.1 and bench_1).
// false with why.
bool check(const Config& c, std::string& why);

struct Message {
    std::string topic, payload;   // payload "": a retained message cleared
};
// Home Assistant's discovery of one supply, each message retained: a configuration for each
// entity announced now and, with clear, an empty message for each entity of this supply
// that a server with other options may have announced before and this one does not.
std::vector<Message> discovery(const Config& c, const frontend::Snapshot& s, bool clear);

// A set message taken from the broker, for the supply named.
struct Request {
    std::string supply;
    frontend::SetRequest set;
};

struct Worker;

class Client {
public:
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { close(); }

    // Sets the client up and starts its thread, which connects. false with why on a set-up
    // fault (a CA file that cannot be read, the library missing).
    bool open(const Config& config, std::string& why);
    // Readable while a request or a message of the client waits; -1 when not open.
    int handle() const;
    // Prints the client's messages (connected, lost, refused ...) on the caller's thread.
    void service();
    // A new snapshot of the supply named s.name: availability when it changed, the state when
    // the reading is new. Returns at once.
    void publish(const frontend::Snapshot& s);
    // The next set request received, in order.
    bool take_request(Request& r);
    // The outcome of a request, published on the supply's result topic. Returns at once.
    void answer(const std::string& supply, const frontend::SetOutcome& o);
    // "offline" for each supply and the connection (retained), then an orderly disconnect,
    // a few hundred ms at most; a thread still looking the name up is left to end alone.
    void close();

    bool connected() const;

private:
    std::shared_ptr<Worker> worker_;
    std::thread thread_;
};

constexpr size_t max_requests = 8;       // set messages waiting; more are refused
constexpr size_t max_payload = 512;      // a longer set message is refused
constexpr int keepalive_s = 30;
constexpr double max_backoff_s = 60;
constexpr double connect_timeout_s = 10; // for each address, until the broker's answer
constexpr double close_wait_s = 0.3;     // for the last messages at the end

} // namespace mqtt
