// SPDX-License-Identifier: GPL-3.0-or-later
// The MQTT client as a bench of supplies uses it, in-process, against a real broker
// (Debian's mosquitto on a free loopback port) watched by a client of its own (libmosquitto):
// one connection for several supplies, each under its name with its availability beside
// the connection's (the last will), requests that carry the supply's name and answers that
// go back to it.
#include "ctl/front/mqtt.h"
#include "tests/support/ports.h"
#include "tests/support/time_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mosquitto.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// mosquitto on a free port, anonymous, in memory; ended with the fixture.
class Broker {
public:
    Broker() {
        port_ = test_support::free_port();
        // The process id in the name keeps test processes that run at the same time from
        // overwriting each other's configuration.
        conf_ = "/tmp/zulan-mqtt-client-" + std::to_string(getpid()) + ".conf";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the broker is started to read it.
        std::ofstream(conf_) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
        // There is no break, so the last executable path in the list wins; with none, program_
        // stays empty, installed() is false and nothing is forked.
        for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"})
            if (access(p, X_OK) == 0)
                program_ = p;
        if (program_.empty())
            return;
        pid_ = fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(program_.c_str(), program_.c_str(), "-c", conf_.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and the stdio buffers
            // the child copied from the test process; the parent then finds no listener and leaves
            // up_ false at its deadline.
            _exit(127);
        }
        const auto until = clock_type::now() + test_support::limit(10s);
        while (clock_type::now() < until) {
            // An accepted connection is the sign that the broker listens; the probe itself is
            // closed at once.
            if (const int c = test_support::connect_to(port_); c >= 0) {
                ::close(c);
                up_ = true;
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    ~Broker() { stop(); }
    void stop() {
        // Setting pid_ to -1 below lets the destructor follow an explicit stop(). The guard also
        // covers no fork and a failed one: kill with -1 would signal every process the user may
        // signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        std::remove(conf_.c_str());
    }
    bool up() const { return up_; }
    bool installed() const { return !program_.empty(); }
    int port() const { return port_; }

private:
    std::string program_, conf_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool up_ = false;
};

// A client that keeps every message it sees.
class Watcher {
public:
    // Holds copies, since libmosquitto frees a message once its callback returns.
    struct Seen {
        std::string topic, payload;
        bool retained;
    };
    explicit Watcher(int port) {
        mosquitto_lib_init();
        // A null id with a clean session makes the library generate one; this comes back to the
        // callbacks as their user pointer.
        m_ = mosquitto_new(nullptr, true, this);
        // Subscribing from the connect callback waits for the broker's reply, and repeats the
        // subscription after a reconnect, which a clean session would otherwise lose.
        mosquitto_connect_callback_set(m_, [](mosquitto* m, void*, int) { mosquitto_subscribe(m, nullptr, "#", 1); });
        mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
            auto* w = static_cast<Watcher*>(self);
            // The callback runs on the library's network thread while the test reads seen_ from
            // its own.
            std::lock_guard<std::mutex> l(w->lock_);
            w->seen_.push_back({msg->topic, std::string(static_cast<const char*>(msg->payload),
                                                        static_cast<size_t>(msg->payloadlen)),
                                msg->retain});
        });
        mosquitto_connect(m_, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_);
    }
    ~Watcher() {
        // The network thread has to end before the handle is destroyed and before lock_ and seen_
        // go, as its callback uses them.
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, true);
        mosquitto_destroy(m_);
    }
    void publish(const std::string& topic, const std::string& payload) {
        // Quality of service 1 and not retained: the broker passes it to those subscribed at that
        // moment and keeps nothing for later ones.
        mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
    }
    size_t count() {
        std::lock_guard<std::mutex> l(lock_);
        return seen_.size();
    }
    // Looks only at what has arrived, without waiting. match runs with lock_ held, so it must not
    // call back into the Watcher.
    bool any(const std::function<bool(const Seen&)>& match) {
        std::lock_guard<std::mutex> l(lock_);
        for (const Seen& m : seen_)
            if (match(m))
                return true;
        return false;
    }
    // The first message from index since on for which match holds, waiting (scaled); the
    // recent ones when none comes.
    bool wait_for(const std::function<bool(const Seen&)>& match, Seen& got, size_t since = 0,
                  std::string* recent = nullptr) {
        const auto until = clock_type::now() + test_support::limit(10s);
        for (;;) {
            {
                // The lock is held for one scan and released before the sleep, so that the
                // callback can append in between.
                std::lock_guard<std::mutex> l(lock_);
                for (size_t i = since; i < seen_.size(); ++i)
                    if (match(seen_[i])) {
                        got = seen_[i];
                        return true;
                    }
                // Checked after the scan, so a message that came during the last sleep still
                // counts.
                if (clock_type::now() > until) {
                    if (recent)
                        for (size_t i = seen_.size() > 8 ? seen_.size() - 8 : 0; i < seen_.size(); ++i)
                            *recent += seen_[i].topic + " " + seen_[i].payload.substr(0, 40) + "\n";
                    return false;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    mosquitto* m_ = nullptr;
    std::mutex lock_;
    std::vector<Seen> seen_;
};

// have_reading stays true even when fresh is false, so a silent supply here still carries its
// earlier values.
frontend::Snapshot supply(const std::string& name, bool fresh, uint64_t readings) {
    frontend::Snapshot s;
    s.name = name;
    s.version = "test";
    s.link = fresh ? frontend::Snapshot::answering : frontend::Snapshot::silent;
    s.have_reading = true;
    s.fresh = fresh;
    s.readings = readings;
    s.reading_unix_s = 1798146465.25;
    s.voltage_V = 12.5;
    s.current_A = 1.25;
    s.have_limits = true;
    s.limit_voltage_V = 30;
    s.limit_current_A = 2.5;
    return s;
}

// Polls in slices of 10 ms up to the scaled limit; an interrupted poll is simply tried again. A
// negative handle is ignored by poll and ends in false.
bool readable(int handle, std::chrono::milliseconds within) {
    const auto until = clock_type::now() + test_support::limit(within);
    while (clock_type::now() < until) {
        pollfd p{handle, POLLIN, 0};
        if (poll(&p, 1, 10) > 0)
            return true;
    }
    return false;
}

// match is an expression over a message named m, pasted into a lambda that captures the caller's
// variables by reference. A miss is reported with the recent messages and the test goes on.
#define WAIT_FOR(watcher, what, since, match)                                                     \
    do {                                                                                          \
        Watcher::Seen got_;                                                                       \
        std::string recent_;                                                                      \
        EXPECT_TRUE((watcher).wait_for([&](const Watcher::Seen& m) { return match; }, got_, since, &recent_)) \
            << what << " not seen; the last:\n" << recent_;                                       \
    } while (0)

TEST(MqttClient, OneConnectionForSeveralSupplies) {
    // Declared first and so destroyed last, after the client and the watcher that are connected to
    // it.
    Broker broker;
    if (!broker.installed())
        GTEST_SKIP() << "mosquitto is not installed (scripts/deps.sh test installs it)";
    ASSERT_TRUE(broker.up()) << "mosquitto did not listen on " << broker.port();
    Watcher w(broker.port());
    mqtt::Config c;
    c.url = {false, "127.0.0.1", broker.port()};
    c.prefix = "lab";
    c.name = "bench";
    c.supplies = {"psu1", "psu2"};
    c.discovery = true;
    c.allow_set = true;
    mqtt::Client client;
    std::string why;
    ASSERT_TRUE(client.open(c, why)) << why;
    client.publish(supply("psu1", true, 1));
    client.publish(supply("psu2", false, 0));
    client.publish(supply("nobody", true, 1));   // not one of its supplies: left out
    WAIT_FOR(w, "the connection online", 0, m.topic == "lab/bench/availability" && m.payload == "online");
    WAIT_FOR(w, "psu1 online", 0, m.topic == "lab/psu1/availability" && m.payload == "online");
    WAIT_FOR(w, "psu2 offline (silent)", 0, m.topic == "lab/psu2/availability" && m.payload == "offline");
    WAIT_FOR(w, "psu1's state", 0, m.topic == "lab/psu1/state" && m.payload.find("\"voltage_V\":12.5") != std::string::npos);
    WAIT_FOR(w, "psu2's discovery lists both availabilities", 0,
             m.topic == "homeassistant/sensor/zulan_lab_psu2/voltage/config" &&
                 m.payload.find("{\"topic\":\"lab/psu2/availability\"},{\"topic\":\"lab/bench/availability\"}") !=
                     std::string::npos);
    // any does not wait, so this stands after the waits above, which gave a stray message time to
    // arrive.
    EXPECT_FALSE(w.any([](const Watcher::Seen& m) { return m.topic.find("nobody") != std::string::npos; }))
        << "a snapshot of a supply it does not publish was published";
    // Each request carries the supply it was sent to; its answer goes back there.
    const size_t at = w.count();
    w.publish("lab/psu2/set", "{\"voltage_set_V\": 7}");
    // As the loop does: the handle readable, the client's messages printed, the request taken.
    mqtt::Request r;
    bool taken = false;
    // The handle may become readable before the request is complete, so each wake-up is serviced
    // and the loop goes on until a request is taken or the handle stays quiet for the limit.
    while (!taken && readable(client.handle(), 10s)) {
        client.service();
        taken = client.take_request(r);
    }
    ASSERT_TRUE(taken) << "no request came";
    EXPECT_EQ(r.supply, "psu2");
    // The JSON number 7 arrives as the text "7", and a current that was not sent is marked absent.
    EXPECT_TRUE(r.set.has_voltage && r.set.voltage == "7" && !r.set.has_current);
    EXPECT_FALSE(client.take_request(r));
    frontend::SetOutcome o;
    o.ok = true;
    o.voltage_V = 7;
    o.current_A = 1;
    client.answer("psu2", o);
    WAIT_FOR(w, "psu2's result", at, m.topic == "lab/psu2/result" && m.payload.find("\"ok\":true") != std::string::npos);
    // Handles whatever the answer left waiting, so that the check below sees an idle handle.
    client.service();
    EXPECT_FALSE(readable(client.handle(), 50ms)) << "the handle stays readable with nothing waiting";
    // The end: every supply and the connection offline.
    const size_t end = w.count();
    // The waits below start from the index taken just before: psu2 was already offline at the
    // start, and that older message would otherwise satisfy its wait.
    client.close();
    for (const char* t : {"lab/psu1/availability", "lab/psu2/availability", "lab/bench/availability"})
        WAIT_FOR(w, std::string(t) + " offline at the end", end, m.topic == t && m.payload == "offline");
    EXPECT_EQ(client.handle(), -1);
}

} // namespace
