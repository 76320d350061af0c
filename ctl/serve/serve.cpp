// SPDX-License-Identifier: GPL-3.0-or-later
// serve: one loop over every socket (each supply's SCPI listener and clients, the front ends'
// servers, the MQTT client, each supply's device) that never waits on a supply, a name lookup
// or a broker. One supply (--port, --listen) or a bench of them (--supply, --config), each on
// an exchange thread of its own, so that one silent, lost or slow supply holds up no other.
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
#include "ctl/say.h"
#include "ctl/serve/device.h"
#include "ctl/serve/frontends.h"
#include "ctl/serve/scpi.h"
#include "platform/console.h"
#include "platform/serline.h"
#include "platform/socket.h"
#include "version.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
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

// One supply of the server: its device, what the loop holds of it, its SCPI address and
// clients.
struct Station {
    std::unique_ptr<core::Device> device;
    frontend::Snapshot snap;               // the device's latest, for the lines answered at hand
    std::string address;                   // SCPI's, as given; "" for none
    int listener = -1;
    std::string socket_path;               // a unix socket's, removed at the end
    double listener_paused_until = 0;
    std::vector<std::unique_ptr<Connection>> conns;
};

std::vector<std::unique_ptr<Station>> stations;
uint64_t next_id = 1;
char buf[16384];

Connection* find(Station& st, uint64_t id) {
    for (auto& c : st.conns)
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

// The client's next lines: at hand at once, else the next one to its supply.
void advance(Station& st, Connection& c) {
    for (int k = 0; k < at_hand_per_turn && !c.in_flight && !c.lines.empty() && !c.gone; ++k) {
        // A client that does not read waits for room for its answers, unless it keeps
        // sending too (its lines then go on, their answers lost).
        if (c.out.size() >= max_output && !c.input_full())
            return;
        std::string line = std::move(c.lines.front());
        c.lines.pop_front();
        c.queued -= line.size() + 1;
        scpi::Client scratch = c.client;
        scpi::AtHand at(st.snap);
        const std::string answer = scpi::execute(scratch, line, at);
        if (at.asked_for_reading)
            st.device->interest(core::asked_age_s);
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
        Station* where = &st;
        st.device->submit(
            [carried, line](core::Core& core) {
                scpi::Live live(core);
                carried->answer = scpi::execute(carried->client, line, live);
            },
            [where, carried, id] {
                Connection* back = find(*where, id);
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
bool runnable(const Connection& c) {
    return !c.gone && !c.in_flight && !c.lines.empty() && (c.out.size() < max_output || c.input_full());
}

// A newcomer when every slot is taken: the client longest idle with nothing under way or
// unread makes room, once idle longer than idle_s; a working client is never closed for it.
// false: the newcomer is refused.
bool room_for_one(std::vector<std::unique_ptr<Connection>>& conns, double now, double idle_s) {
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

namespace {

// What each supply of the command line is: the one of --port/--listen, or the bench's.
struct Given {
    std::string name, port, scpi;
    std::string from;   // for messages: "--name", "--supply", "FILE:LINE"
};

// The supplies to serve, checked: names valid and each once (the bench's own among them),
// ports and SCPI addresses each once. 0, or 2 after one line.
int plan_supplies(const Args& a, std::vector<Given>& out, std::string& server_name, bool& bench) {
    bench = !a.supplies.empty();
    if (!bench) {
        Given g;
        g.name = a.name.empty() ? default_supply_name(a) : a.name;
        g.port = a.simulate ? "simulated supply" : port_path(a);
        g.scpi = a.listen;
        g.from = "--name " + a.name;
        if (!mqtt::valid_name(g.name, false))
            return usage_error("--name " + a.name + ": only letters, digits, '-', '_' and '.' (at most 64)");
        server_name = g.name;
        out.push_back(g);
        return 0;
    }
    for (const char* option : {"--port", "--listen", "--simulate"})
        if (a.was_given(option))
            return usage_error(std::string(option) + " with --supply or --config: give each supply NAME=PORT[,scpi=ADDR]");
    server_name = a.name.empty() ? "bench" : a.name;
    if (!mqtt::valid_name(server_name, false))
        return usage_error("--name " + a.name + ": only letters, digits, '-', '_' and '.' (at most 64)");
    for (const SupplyArg& s : a.supplies) {
        const std::string what = s.given + " " + s.name;
        if (!mqtt::valid_name(s.name, false))
            return usage_error(what + ": a name of letters, digits, '-', '_' and '.' (at most 64)");
        if (s.name == server_name)
            return usage_error(what + ": the bench's own name (--name " + server_name + "); give the bench another");
        for (const Given& g : out) {
            if (g.name == s.name)
                return usage_error(what + ": a second supply of that name");
            if (g.port == s.port)
                return usage_error(what + ": " + s.port + " is supply " + g.name + "'s port too");
            // Port 0 is a free port each: never the same address twice.
            const bool any_port = s.scpi.size() > 2 && s.scpi.compare(s.scpi.size() - 2, 2, ":0") == 0;
            if (!s.scpi.empty() && !any_port && g.scpi == s.scpi)
                return usage_error(what + ": scpi=" + s.scpi + " is supply " + g.name + "'s address too");
        }
        out.push_back({s.name, s.port, s.scpi, what});
    }
    return 0;
}

// SCPI's listener for a supply: HOST:PORT, or unix:PATH (of the group of its device).
int open_listener(const Given& g, Station& st, bool& loopback, std::string& shown) {
    st.address = g.scpi;
    const std::string option = g.from.rfind("--name", 0) == 0 ? "--listen " + g.scpi : g.from + ": scpi=" + g.scpi;
    std::string error;
    if (g.scpi.rfind("unix:", 0) == 0) {
        const std::string path = g.scpi.substr(5);
        if (path.empty() || path[0] != '/')
            return usage_error(option + ": unix: takes an absolute path");
        // The socket's group is the device's: who may use the device may use the socket.
        const bool device = g.port.rfind("/", 0) == 0;
        st.listener = net::listen_unix(path, device ? g.port : "", error);
        if (st.listener < 0)
            return fail(EXIT_USAGE, option + ": " + error);
        st.socket_path = path;
        loopback = true;
        shown = "unix:" + path;
        return 0;
    }
    std::string host;
    int port = 0;
    if (!split_address(g.scpi, host, port))
        return usage_error(option + ": not HOST:PORT or unix:PATH");
    st.listener = net::listen_tcp(host, port, error, loopback);
    if (st.listener < 0)
        return fail(EXIT_USAGE, option + ": " + error);
    shown = host + ":" + std::to_string(net::bound_port(st.listener));
    return 0;
}

void close_stations() {
    for (auto& st : stations) {
        for (const auto& c : st->conns)
            net::close_handle(c->handle);
        st->conns.clear();
        if (st->listener >= 0)
            net::close_handle(st->listener);
        st->listener = -1;
        if (!st->socket_path.empty())
            net::remove_socket(st->socket_path);
    }
}

// A newcomer on a supply's listener: taken, or refused when every slot is taken by a working
// client.
void take_newcomers(Station& st, double now, size_t max_clients, double idle_s) {
    std::string peer;
    for (int h; (h = net::accept_client(st.listener, peer)) != -1;) {
        if (h == -2) {
            // No descriptor for it now: it waits in the backlog a moment, and the loop does not
            // spin on it.
            st.listener_paused_until = now + 0.1;
            return;
        }
        if (st.conns.size() >= max_clients && !room_for_one(st.conns, now, idle_s)) {
            static const char refusal[] = "zulctl serve: every client slot is in use by a working client; try later\n";
            net::send_some(h, refusal, sizeof refusal - 1);
            net::close_handle(h);
            continue;
        }
        st.conns.push_back(std::make_unique<Connection>());
        Connection& c = *st.conns.back();
        c.id = next_id++;
        c.handle = h;
        c.peer = peer;
        c.last_heard = now;
    }
}

} // namespace

int cmd_serve(const Args& a) {
    std::vector<Given> given;
    std::string server_name;
    bool bench = false;
    if (const int r = plan_supplies(a, given, server_name, bench))
        return r;
    size_t listeners = 0;
    for (const Given& g : given)
        listeners += g.scpi.empty() ? 0 : 1;
    if (listeners == 0 && a.metrics.empty() && a.mqtt.empty() && a.http.empty())
        return usage_error("nothing to serve: give a supply scpi=ADDR, or --metrics, --mqtt or --http");
    // Every client a descriptor, beside those the front ends may hold at most.
    const long reserve = net::descriptors_open() + 2L * http::max_descriptors + 16 + 4L * static_cast<long>(given.size());
    const long limit = net::descriptor_limit();
    const long wanted = a.max_clients * static_cast<long>(listeners);
    if (wanted + reserve > limit)
        return usage_error("--max-clients " + std::to_string(a.max_clients) + ": this process may open only " +
                           std::to_string(limit) + " descriptors (ulimit -n); at most " +
                           std::to_string(std::max(0L, (limit - reserve) / static_cast<long>(std::max<size_t>(listeners, 1)))) +
                           " clients" + (listeners > 1 ? " to each of " + std::to_string(listeners) + " addresses" : ""));
    // The sockets first: an address that cannot be had costs the supplies nothing.
    stations.clear();
    std::vector<std::string> serving;   // what each listener serves, told once the supplies are there
    for (const Given& g : given) {
        stations.push_back(std::make_unique<Station>());
        Station& st = *stations.back();
        if (g.scpi.empty())
            continue;
        bool loopback = false;
        std::string shown;
        if (const int r = open_listener(g, st, loopback, shown)) {
            close_stations();
            stations.clear();
            return r;
        }
        if (!loopback)
            serving.push_back("warning: " + g.scpi + " is reachable from other machines and the socket has no "
                              "authentication: anyone who reaches it can set the supply");
        serving.push_back((bench ? g.name + ": " : std::string()) + "serving SCPI on " + shown);
    }
    frontends::Plan plan;
    plan.name = server_name;
    plan.bench = bench;
    for (const Given& g : given) {
        frontend::Snapshot identity;
        identity.name = g.name;
        identity.device = a.simulate ? "simulated" : g.port;
        identity.version = ZULAN_VERSION;
        plan.supplies.push_back(identity);
    }
    if (const int r = frontends::open(a, plan)) {
        close_stations();
        stations.clear();
        return r;
    }
    for (size_t i = 0; i < given.size(); ++i) {
        core::Config config;
        config.name = given[i].name;
        config.port = given[i].port;
        config.label = bench ? given[i].name + ": " : "";
        config.where = bench ? serline::Endpoint{given[i].port} : endpoint_of(a);
        config.stay_remote = a.stay_remote;
        config.interval_s = a.interval_s >= 0 ? a.interval_s : 1;
        stations[i]->device = std::make_unique<core::Device>(config, plan.supplies[i]);
    }
    install_line_teller();
    // The probe's progress mark goes where it does not mix with anything a client reads.
    console::print_to_stderr();
    // From here a signal ends the server, with ENDS.
    catch_stop(true);
    // The one supply of the old command line must answer before anything is served; each of
    // a bench is probed on its own thread, so that one missing holds up no other.
    if (!bench) {
        if (const int r = stations[0]->device->start_now()) {
            frontends::close();
            close_stations();
            stations.clear();
            catch_stop(false);
            return r;
        }
        // The front ends start with a reading.
        if (frontends::any())
            stations[0]->device->read_now();
    }
    for (const std::string& line : serving)
        note(line);
    const size_t max_clients = static_cast<size_t>(a.max_clients);
    const double idle_s = a.idle_timeout_s;
    std::vector<core::Device*> devices;
    for (auto& st : stations) {
        st->snap = st->device->snapshot();
        st->device->run();
        devices.push_back(st->device.get());
    }
    frontends::start(bench ? "serving " + std::to_string(stations.size()) + " supplies" : "serving SCPI on " + a.listen,
                     devices);
    std::vector<net::Watch> watches;
    std::vector<bool> ready;
    std::vector<size_t> first_watch(stations.size());   // each station's listener's watch
    while (!stop_requested()) {
        double now = steady_now();
        bool work = false;
        double paused_until = 0;
        watches.clear();
        watches.push_back({stop_handle()});
        for (size_t s = 0; s < stations.size(); ++s) {
            Station& st = *stations[s];
            first_watch[s] = watches.size();
            const bool paused = now < st.listener_paused_until;
            if (paused)
                paused_until = paused_until == 0 ? st.listener_paused_until : std::min(paused_until, st.listener_paused_until);
            watches.push_back({paused ? -1 : st.listener});
            watches.push_back({st.device->wake_handle()});
            for (const auto& c : st.conns) {
                watches.push_back({c->handle, !c->input_full() && !c->input_closed, !c->out.empty()});
                work = work || runnable(*c);
            }
        }
        frontends::add_watches(watches);
        int timeout = work ? 0 : frontends::timeout_ms(1000);
        if (paused_until > 0)
            timeout = std::min(timeout, static_cast<int>((paused_until - now) * 1000) + 1);
        net::wait_for(watches, ready, timeout);
        now = steady_now();
        for (size_t s = 0; s < stations.size(); ++s) {
            Station& st = *stations[s];
            const size_t w = first_watch[s];
            // The supply's news first: finished lines, a new snapshot for the front ends.
            if (st.device->collect()) {
                st.snap = st.device->snapshot();
                frontends::snapshot(st.snap);
                // Each client's status registers latch what changed, between its lines too.
                for (auto& c : st.conns)
                    scpi::observe(c->client, scpi::conditions_of(st.snap));
            }
            // The clients' input before the newcomers: their watches are in this order.
            for (size_t i = 0; i < st.conns.size(); ++i)
                if (ready[w + 2 + i])
                    take_input(*st.conns[i], now);
            if (st.listener >= 0 && ready[w])
                take_newcomers(st, now, max_clients, idle_s);
            // Each client's next lines, in turn.
            for (auto& cp : st.conns)
                advance(st, *cp);
        }
        frontends::service();
        for (auto& st : stations) {
            for (auto& cp : st->conns) {
                Connection& c = *cp;
                if (!c.gone && !flush(c))
                    c.gone = true;
                if (c.input_closed && c.resting())
                    c.gone = true;
            }
            for (size_t i = st->conns.size(); i-- > 0;)
                if (st->conns[i]->gone) {
                    net::close_handle(st->conns[i]->handle);
                    st->conns.erase(st->conns.begin() + static_cast<long>(i));
                }
        }
    }
    close_stations();
    frontends::close();
    // A supply whose line is still being opened (its name looked up, its connection made) was
    // sent nothing: its thread gives that up rather than hold the end.
    serline::cut_opens();
    // Each supply's end (ENDS) on its own thread, all at once: one that does not answer holds
    // up no other.
    int code = EXIT_DONE;
    std::vector<std::thread> ends;
    std::vector<int> codes(stations.size(), EXIT_DONE);
    for (size_t s = 0; s < stations.size(); ++s)
        ends.emplace_back([s, &codes] { codes[s] = stations[s]->device->stop(); });
    for (auto& t : ends)
        t.join();
    for (size_t s = 0; s < stations.size(); ++s) {
        stations[s]->device->collect();
        if (code == EXIT_DONE)
            code = codes[s];
    }
    stations.clear();
    catch_stop(false);
    return code;
}
