// SPDX-License-Identifier: GPL-3.0-or-later
// serve: one loop over every socket (the SCPI clients, the front ends' servers, the MQTT
// client, the supply's device) that never waits on the supply, a name lookup or a broker.
// A client's line is one request: carried out whole against what the loop holds of the
// supply when it needs nothing more (a reading fresh enough, a set-point this supply
// confirmed, the status registers, *IDN?), else handed whole to the supply's device, whose
// thread carries out the lines of all clients in turn, one line of each at a time. A
// client's answers come in the order of its lines. No line is thrown away: a client whose
// lines pile up is not read until they are done (TCP slows it down), and one that neither
// reads its answers nor stops sending loses answers (-430), never commands.
#include "ctl/cmd/commands.h"

#include "ctl/cmd/link.h"
#include "ctl/front/http.h"
#include "ctl/front/mqtt.h"
#include "ctl/serve/device.h"
#include "ctl/serve/frontends.h"
#include "ctl/serve/scpi.h"
#include "platform/console.h"
#include "platform/socket.h"
#include "version.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t max_lines = 64;               // a client's lines waiting before it is not read
constexpr size_t max_input = 64 * 1024;        // ... and their bytes
constexpr size_t max_output = 64 * 1024;       // answers not taken before its lines wait
constexpr int at_hand_per_turn = 64;           // lines answered at hand of one client a turn

struct Connection {
    uint64_t id = 0;
    int handle = -1;
    std::string peer;
    scpi::Input in;
    scpi::Client client;
    std::deque<std::string> lines;
    size_t queued = 0;          // bytes in lines
    bool in_flight = false;     // its line is with the supply
    std::string out;            // answers not yet taken by the client
    double last_heard = 0;      // when it last sent anything (or connected)
    bool input_closed = false;  // it sent its end (a half-close keeps its answers coming)
    bool gone = false;          // to be closed

    bool input_full() const { return lines.size() >= max_lines || queued >= max_input; }
    // Nothing under way, nothing unread: it may be closed for a newcomer once idle long.
    bool resting() const { return lines.empty() && !in_flight && out.empty(); }
};

std::vector<std::unique_ptr<Connection>> conns;
uint64_t next_id = 1;
char buf[16384];

Connection* find(uint64_t id) {
    for (auto& c : conns)
        if (c->id == id)
            return c.get();
    return nullptr;
}

// HOST:PORT, [V6]:PORT. false when it is no such form.
bool split_address(const std::string& text, std::string& host, int& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    host = text.substr(0, colon);
    const std::string p = text.substr(colon + 1);
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::atoi(p.c_str());
    if (port > 65535)
        return false;
    if (host.find(':') != std::string::npos && (host.front() != '[' || host.back() != ']'))
        return false;
    return true;
}

// Reads what the client sent while its lines have room.
void take_input(Connection& c, double now) {
    while (!c.input_full() && !c.input_closed) {
        const long n = net::receive(c.handle, buf, sizeof buf);
        if (n == 0 || n == -2) {
            c.input_closed = true;
            if (n == -2)
                c.gone = true;
            return;
        }
        if (n < 0)
            return;
        c.last_heard = now;
        std::deque<std::string> lines;
        scpi::take_bytes(c.in, buf, static_cast<size_t>(n), lines);
        for (auto& l : lines) {
            c.queued += l.size() + 1;
            c.lines.push_back(std::move(l));
        }
        if (static_cast<size_t>(n) < sizeof buf)
            return;
    }
}

// An answer to the client, in the order of its lines. One it cannot take while it neither
// reads nor stops sending is lost, with the query error of IEEE 488.2's deadlock.
void deliver(Connection& c, const std::string& answer) {
    if (answer.empty())
        return;
    if (c.out.size() + answer.size() > max_output && c.input_full()) {
        scpi::push_error(c.client, -430);
        return;
    }
    c.out += answer;
}

// Sends what the client takes now. false when it is gone.
bool flush(Connection& c) {
    if (c.out.empty())
        return true;
    const long n = net::send_some(c.handle, c.out.data(), c.out.size());
    if (n < 0)
        return false;
    c.out.erase(0, static_cast<size_t>(n));
    return true;
}

struct Server {
    core::Device& device;
    frontend::Snapshot snap;   // the device's latest, for the lines answered at hand

    // The client's next lines: at hand at once, else the next one to the supply.
    void advance(Connection& c) {
        for (int k = 0; k < at_hand_per_turn && !c.in_flight && !c.lines.empty() && !c.gone; ++k) {
            // A client that does not read waits for room for its answers, unless it keeps
            // sending too (its lines then go on, their answers lost).
            if (c.out.size() >= max_output && !c.input_full())
                return;
            std::string line = std::move(c.lines.front());
            c.lines.pop_front();
            c.queued -= line.size() + 1;
            scpi::Client scratch = c.client;
            scpi::AtHand at(snap);
            const std::string answer = scpi::execute(scratch, line, at);
            if (at.asked_for_reading)
                device.interest(core::asked_age_s);
            if (!at.needs_supply) {
                c.client = scratch;
                deliver(c, answer);
                continue;
            }
            c.in_flight = true;
            struct Carried {
                scpi::Client client;
                std::string answer;
            };
            auto carried = std::make_shared<Carried>();
            carried->client = scpi::for_supply(c.client);
            const uint64_t id = c.id;
            device.submit(
                [carried, line](core::Core& core) {
                    scpi::Live live(core);
                    carried->answer = scpi::execute(carried->client, line, live);
                },
                [this, carried, id] {
                    Connection* back = find(id);
                    if (!back)
                        return;   // it went meanwhile: its line was carried out all the same
                    back->in_flight = false;
                    scpi::returned(back->client, std::move(carried->client));
                    deliver(*back, carried->answer);
                });
            return;
        }
    }

    // A client has a line it could carry out now.
    static bool runnable(const Connection& c) {
        return !c.gone && !c.in_flight && !c.lines.empty() && (c.out.size() < max_output || c.input_full());
    }
};

// A newcomer when every slot is taken: the client longest idle with nothing under way or
// unread makes room, once idle longer than idle_s; a working client is never closed for it.
// false: the newcomer is refused.
bool room_for_one(double now, double idle_s) {
    size_t idlest = conns.size();
    for (size_t i = 0; i < conns.size(); ++i) {
        const Connection& c = *conns[i];
        if (c.resting() && now - c.last_heard > idle_s &&
            (idlest == conns.size() || c.last_heard < conns[idlest]->last_heard))
            idlest = i;
    }
    if (idlest == conns.size())
        return false;
    net::close_handle(conns[idlest]->handle);
    conns.erase(conns.begin() + static_cast<long>(idlest));
    return true;
}

// The name a supply has when --name does not give one: its device's last part, with
// anything that is no plain name character as '_'.
std::string default_supply_name(const Args& a) {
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

} // namespace

int cmd_serve(const Args& a) {
    std::string host;
    int port = 0;
    if (!split_address(a.listen, host, port))
        return usage_error("--listen " + a.listen + ": not HOST:PORT");
    // Every client a descriptor, beside those the front ends may hold at most.
    const long reserve = net::descriptors_open() + 2L * http::max_descriptors + 16;
    const long limit = net::descriptor_limit();
    if (a.max_clients + reserve > limit)
        return usage_error("--max-clients " + std::to_string(a.max_clients) + ": this process may open only " +
                           std::to_string(limit) + " descriptors (ulimit -n); at most " +
                           std::to_string(std::max(0L, limit - reserve)) + " clients");
    // The socket first: an address that cannot be had costs the supply nothing.
    std::string error;
    bool loopback = false;
    const int listener = net::listen_tcp(host, port, error, loopback);
    if (listener < 0)
        return fail(EXIT_USAGE, "--listen " + a.listen + ": " + error);
    const std::string device_name = a.simulate ? "simulated" : port_path(a);
    const std::string name = a.name.empty() ? default_supply_name(a) : a.name;
    if (!mqtt::valid_name(name, false))
        return usage_error("--name " + a.name + ": only letters, digits, '-', '_' and '.' (at most 64)");
    if (const int r = frontends::open(a, name, device_name)) {
        net::close_handle(listener);
        return r;
    }
    core::Config config;
    config.name = name;
    config.port = a.simulate ? "simulated supply" : port_path(a);
    config.where = endpoint_of(a);
    config.stay_remote = a.stay_remote;
    config.interval_s = a.interval_s >= 0 ? a.interval_s : 1;
    frontend::Snapshot identity;
    identity.name = name;
    identity.device = device_name;
    identity.version = ZULAN_VERSION;
    core::Device device(config, identity);
    install_line_teller();
    // The probe's progress mark goes where it does not mix with anything a client reads.
    console::print_to_stderr();
    // From here a signal ends the server, with ENDS.
    catch_stop(true);
    if (const int r = device.start_now()) {
        frontends::close();
        net::close_handle(listener);
        return r;
    }
    if (!loopback)
        note("warning: " + a.listen + " is reachable from other machines and the socket has no "
                                      "authentication: anyone who reaches it can set the supply");
    note("serving SCPI on " + host + ":" + std::to_string(net::bound_port(listener)));
    const size_t max_clients = static_cast<size_t>(a.max_clients);
    const double idle_s = a.idle_timeout_s;
    // The front ends start with a reading.
    if (frontends::any())
        device.read_now();
    Server server{device, device.snapshot()};
    device.run();
    frontends::start(a, "serving SCPI on " + a.listen, device);
    std::vector<net::Watch> watches;
    std::vector<bool> ready;
    double listener_paused_until = 0;
    while (!stop_requested()) {
        double now = steady_now();
        bool work = false;
        watches.clear();
        watches.push_back({now < listener_paused_until ? -1 : listener});
        watches.push_back({device.wake_handle()});
        watches.push_back({stop_handle()});
        for (const auto& c : conns) {
            watches.push_back({c->handle, !c->input_full() && !c->input_closed, !c->out.empty()});
            work = work || Server::runnable(*c);
        }
        const size_t first_front = watches.size();
        frontends::add_watches(watches);
        int timeout = work ? 0 : frontends::timeout_ms(1000);
        if (now < listener_paused_until)
            timeout = std::min(timeout, static_cast<int>((listener_paused_until - now) * 1000) + 1);
        net::wait_for(watches, ready, timeout);
        (void)first_front;
        now = steady_now();
        // The supply's news first: finished lines, a new snapshot for the front ends.
        if (device.collect()) {
            server.snap = device.snapshot();
            frontends::snapshot(server.snap);
            // Each client's status registers latch what changed, between its lines too.
            for (auto& c : conns)
                scpi::observe(c->client, scpi::conditions_of(server.snap));
        }
        if (ready[0]) {
            std::string peer;
            for (int h; (h = net::accept_client(listener, peer)) != -1;) {
                if (h == -2) {
                    // No descriptor for it now: it waits in the backlog a moment, and the loop
                    // does not spin on it.
                    listener_paused_until = now + 0.1;
                    break;
                }
                if (conns.size() >= max_clients && !room_for_one(now, idle_s)) {
                    net::send_some(h, "zulctl serve: every client slot is in use by a working client; try later\n", 73);
                    net::close_handle(h);
                    continue;
                }
                conns.push_back(std::make_unique<Connection>());
                Connection& c = *conns.back();
                c.id = next_id++;
                c.handle = h;
                c.peer = peer;
                c.last_heard = now;
            }
        }
        for (size_t i = 0; i < conns.size(); ++i)
            if (ready[3 + i])
                take_input(*conns[i], now);
        // Each client's next lines, in turn.
        for (auto& cp : conns)
            server.advance(*cp);
        frontends::service(device);
        for (auto& cp : conns) {
            Connection& c = *cp;
            if (!c.gone && !flush(c))
                c.gone = true;
            if (c.input_closed && c.resting())
                c.gone = true;
        }
        for (size_t i = conns.size(); i-- > 0;)
            if (conns[i]->gone) {
                net::close_handle(conns[i]->handle);
                conns.erase(conns.begin() + static_cast<long>(i));
            }
    }
    for (const auto& c : conns)
        net::close_handle(c->handle);
    conns.clear();
    net::close_handle(listener);
    frontends::close();
    const int code = device.stop();
    device.collect();
    catch_stop(false);
    return code;
}
