// SPDX-License-Identifier: GPL-3.0-or-later
// The MQTT front end (libmosquitto, its non-threaded API: the socket is serviced from the
// server's loop). Topics under PREFIX/NAME: state (the reading as JSON, each poll),
// availability ("online"/"offline", retained; "offline" is also the last will), set (new
// set-points, only with --allow-set) and result (the outcome of each set). With discovery,
// Home Assistant's configuration topics describe the sensors and the set-point numbers.
// The broker may come and go: the client connects again with back-off, and the supply's side
// never waits for it.
#pragma once

#include "ctl/serve/frontend.h"

#include <deque>
#include <string>

struct mosquitto;
struct mosquitto_message;

namespace mqtt {

struct Url {
    bool tls = false;
    std::string host;
    int port = 0;
};

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT] ([V6] for an IPv6 address). Credentials in the
// URL are refused: they would be seen by every user of the machine (ps, /proc).
bool parse_url(const std::string& text, Url& url, std::string& why);

// A credentials file: "username=..." and "password=..." lines. Refused unless it is a
// regular file that neither its group nor others may read (mode 0600 or 0400).
bool read_credentials(const std::string& path, std::string& username, std::string& password, std::string& why);

// A set message: a JSON object with "voltage" and/or "current", each a number or a string
// ({"voltage": 12.5, "current": "0.5"}). The values are taken as text; the core checks them.
bool parse_set(const std::string& payload, frontend::SetRequest& r, std::string& why);

// NAME or a topic PREFIX of letters, digits and - _ . (a prefix also '/' between its
// parts): nothing that MQTT reads as a wildcard or an extra level.
bool valid_name(const std::string& name, bool prefix);

// The state JSON of a fresh reading.
std::string state_json(const frontend::Snapshot& s);
// The outcome of a set as JSON.
std::string result_json(const frontend::SetOutcome& o);

struct Config {
    Url url;
    std::string ca_file;             // mqtts: the CA certificates; "" for the system's
    std::string username, password;  // "" for none
    std::string prefix = "zulan";
    std::string name;
    bool discovery = false;
    std::string discovery_prefix = "homeassistant";
    bool allow_set = false;
};

class Client {
public:
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { close(); }

    // Sets the client up and starts the first connection (it completes in service()).
    // false with why on a set-up fault (a CA file that cannot be read).
    bool open(const Config& config, std::string& why);
    // The socket to poll for input; -1 while there is none.
    int handle() const;
    // How long the loop may wait before service() has work (output to write; a retry due,
    // when service() may connect).
    int timeout_ms(int at_most, bool may_connect) const;
    // Reads and writes what is there, keeps the connection alive, connects again when the
    // back-off has run out (not from inside a wait: connecting may look a name up).
    void service(bool may_connect);
    // A new snapshot: availability when it changed, the state when the reading is new.
    void publish(const frontend::Snapshot& s);
    // The next set request received, in order.
    bool take_request(frontend::SetRequest& r);
    void answer(const frontend::SetOutcome& o);
    // "offline" (retained), then an orderly disconnect.
    void close();

    bool connected() const { return state_ == State::up; }
    std::string topic(const char* leaf) const { return config_.prefix + "/" + config_.name + "/" + leaf; }

    // For libmosquitto's callbacks.
    void on_connect(int rc);
    void on_disconnect(int rc);
    void on_message(const mosquitto_message* m);

private:
    enum class State { down, connecting, up };
    void connect_now();
    void lost(const std::string& why);
    void send(const std::string& topic, const std::string& payload, int qos, bool retain);
    void announce();
    void set_availability(bool online);

    Config config_;
    mosquitto* mosq_ = nullptr;
    State state_ = State::down;
    bool address_given_ = false;
    double retry_at_ = 0;       // steady clock
    double backoff_s_ = 1;
    double connect_started_ = 0;
    std::string where_;         // HOST:PORT, for messages
    bool have_snapshot_ = false;
    frontend::Snapshot last_;
    uint64_t published_reading_ = 0;
    int availability_ = -1;     // what was last published: -1 nothing, 0 offline, 1 online
    std::deque<frontend::SetRequest> requests_;
};

constexpr size_t max_requests = 8;       // set messages waiting; more are refused
constexpr size_t max_payload = 512;      // a longer set message is refused
constexpr int keepalive_s = 30;
constexpr double max_backoff_s = 60;
constexpr double connect_timeout_s = 10;

} // namespace mqtt
