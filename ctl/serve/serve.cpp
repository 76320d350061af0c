// SPDX-License-Identifier: GPL-3.0-or-later
// serve: the SCPI server on a raw TCP socket. One thread: the supply answers one command at a
// time, so the clients are served in turn, one command of each client a round, and each
// client's answers come in the order of its lines. No client can hold the others up: its
// input is bounded, answers it does not read wait in its own buffer, and one that reads
// nothing for the idle time is closed.
#include "ctl/cmd/commands.h"

#include "ctl/serve/core.h"
#include "ctl/serve/frontends.h"
#include "ctl/cmd/link.h"
#include "ctl/serve/scpi.h"
#include "platform/socket.h"
#include "protocol/COMPORT.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t max_lines = 64;               // queued lines of one client
constexpr size_t max_input = 64 * 1024;        // queued bytes of one client
constexpr size_t max_output = 64 * 1024;       // unread answers before its lines wait

struct Connection {
    int handle;
    std::string peer;
    scpi::Client client;
    std::deque<std::string> lines;
    size_t queued = 0;          // bytes in lines
    bool dropping = false;      // input over the bound: dropped until the client reads
    std::string out;            // answers not yet taken by the client
    double last_line = 0;       // when its last complete line came (or it connected)
    double last_read = 0;       // when it last took answers (or had none waiting)
    bool input_closed = false;  // it sent its end (a half-close keeps its answers coming)
    bool gone = false;          // to be closed, its lines dropped
};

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


// Sends what the client takes now. false when it is gone.
bool flush(Connection& c, double now) {
    if (c.out.empty()) {
        c.last_read = now;
        return true;
    }
    const long n = net::send_some(c.handle, c.out.data(), c.out.size());
    if (n < 0)
        return false;
    if (n > 0) {
        c.out.erase(0, static_cast<size_t>(n));
        c.last_read = now;
    }
    return true;
}

// At most a few reads a round: a client that floods cannot keep the loop to itself.
void take_input(Connection& c, char* buf, size_t size, double now) {
    for (int reads = 0; reads < 4; ++reads) {
        const long n = net::receive(c.handle, buf, size);
        if (n == 0 || n == -2) {
            c.input_closed = true;
            if (n == -2)
                c.gone = true;
            return;
        }
        if (n < 0)
            return;
        if (c.dropping) {
            // Dropped input is only looked at for its line ends: a flood costs no lines.
            const char* end = buf + n;
            const char* last = static_cast<const char*>(memrchr(buf, '\n', static_cast<size_t>(n)));
            if (last) {
                c.last_line = now;
                c.client.pending.clear();
                c.client.overlong = false;
            }
            const char* rest = last ? last + 1 : buf;
            if (c.client.pending.size() + static_cast<size_t>(end - rest) > scpi::max_line) {
                c.client.pending.clear();
                c.client.overlong = true;
            } else if (!c.client.overlong) {
                c.client.pending.append(rest, end);
            }
            if (static_cast<size_t>(n) < size)
                return;
            continue;
        }
        std::deque<std::string> lines;
        scpi::take_bytes(c.client, buf, static_cast<size_t>(n), lines);
        for (auto& l : lines) {
            c.last_line = now;
            if (c.dropping)
                continue;
            if (c.lines.size() >= max_lines || c.queued + l.size() > max_input) {
                scpi::push_error(c.client, -350);
                c.dropping = true;
                continue;
            }
            c.queued += l.size() + 1;
            c.lines.push_back(std::move(l));
        }
        if (static_cast<size_t>(n) < size)
            return;
    }
}

char buf[16384];
std::vector<std::unique_ptr<Connection>> conns;
Connection* stepping = nullptr;   // the client whose command is being carried out

// Within an exchange's waits: the clients' sockets are read, and a client whose next
// command can be carried out from what the core holds is answered now, however long the
// exchange under way takes. Its lines keep their order; the one whose command the
// exchange belongs to, and any command that needs the supply, wait for their turn.
void clients_handles(std::vector<int>& handles) {
    for (const auto& c : conns)
        handles.push_back(c->handle);
}

void serve_clients_at_hand(const std::vector<bool>& ready, size_t first) {
    const double now = steady_now();
    for (size_t i = 0; i < conns.size(); ++i) {
        Connection& c = *conns[i];
        if (first + i < ready.size() && ready[first + i] && !c.input_closed)
            take_input(c, buf, sizeof buf, now);
        if (&c == stepping || c.gone)
            continue;
        // A few commands a wait: each is quick, and the exchange's bytes come first.
        for (int k = 0; k < 8 && c.out.size() < max_output; ++k) {
            if (!scpi::busy(c.client)) {
                if (c.lines.empty())
                    break;
                const std::string line = std::move(c.lines.front());
                c.lines.pop_front();
                c.queued -= line.size() + 1;
                scpi::begin_line(c.client, line);
            }
            if (!scpi::next_at_hand(c.client))
                break;
            std::string answer;
            if (scpi::step(c.client, answer))
                c.out += answer;
        }
        if (!flush(c, now))
            c.gone = true;
    }
}

} // namespace

int cmd_serve(const Args& a) {
    std::string host;
    int port = 0;
    if (!split_address(a.listen, host, port))
        return usage_error("--listen " + a.listen + ": not HOST:PORT");
    // The socket first: an address that cannot be had costs the supply nothing.
    std::string error;
    bool loopback = false;
    const int listener = net::listen_tcp(host, port, error, loopback);
    if (listener < 0)
        return fail(EXIT_USAGE, "--listen " + a.listen + ": " + error);
    if (const int r = frontends::open(a)) {
        net::close_handle(listener);
        return r;
    }
    if (const int r = core::start(a)) {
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
    frontends::serve_beside(&clients_handles, &serve_clients_at_hand);
    frontends::start(a, "serving SCPI on " + a.listen);
    std::vector<int> handles;
    std::vector<bool> ready;
    while (!stop_requested()) {
        double now = steady_now();
        handles.assign(1, listener);
        bool work = false;
        for (const auto& c : conns) {
            handles.push_back(c->handle);
            work = work || (c->out.size() < max_output && (!c->lines.empty() || scpi::busy(c->client)));
        }
        frontends::add_handles(handles);
        net::wait_input(handles, ready, work ? 0 : frontends::timeout_ms(100));
        frontends::service();
        now = steady_now();
        if (ready[0]) {
            std::string peer;
            for (int h; (h = net::accept_client(listener, peer)) >= 0;) {
                if (conns.size() >= max_clients) {
                    // Full: a new client is always taken. The one idle longest makes room
                    // for it, one with nothing under way (no line waiting, no answer
                    // unread) before any other.
                    if (conns.empty()) {
                        net::close_handle(h);
                        continue;
                    }
                    const auto resting = [](const Connection& c) {
                        return c.lines.empty() && !scpi::busy(c.client) && c.out.empty();
                    };
                    size_t idlest = 0;
                    for (size_t i = 1; i < conns.size(); ++i) {
                        const Connection &c = *conns[i], &best = *conns[idlest];
                        if (resting(c) != resting(best) ? resting(c) : c.last_line < best.last_line)
                            idlest = i;
                    }
                    net::close_handle(conns[idlest]->handle);
                    conns.erase(conns.begin() + static_cast<long>(idlest));
                }
                conns.push_back(std::make_unique<Connection>());
                Connection& c = *conns.back();
                c.handle = h;
                c.peer = peer;
                c.last_line = c.last_read = now;
            }
        }
        for (size_t i = 0; i + 1 < ready.size() && i < conns.size(); ++i)
            if (ready[i + 1] && !conns[i]->input_closed)
                take_input(*conns[i], buf, sizeof buf, now);
        // One command of each client a round.
        for (auto& cp : conns) {
            Connection& c = *cp;
            if (c.gone || c.out.size() >= max_output)
                continue;
            if (!scpi::busy(c.client)) {
                if (c.lines.empty())
                    continue;
                const std::string line = std::move(c.lines.front());
                c.lines.pop_front();
                c.queued -= line.size() + 1;
                scpi::begin_line(c.client, line);
            }
            std::string answer;
            stepping = &c;
            if (scpi::step(c.client, answer))
                c.out += answer;
            stepping = nullptr;
            if (stop_requested())
                break;
        }
        core::run_queue();
        now = steady_now();
        for (auto& cp : conns) {
            Connection& c = *cp;
            if (!c.gone && !flush(c, now))
                c.gone = true;
            // It has taken every answer to the lines it was allowed: its input counts again.
            if (c.dropping && c.lines.empty() && !scpi::busy(c.client) && c.out.empty())
                c.dropping = false;
            // Answers it has not taken for the idle time: it is closed, its lines dropped.
            if (!c.out.empty() && now - c.last_read >= idle_s)
                c.gone = true;
            if (c.input_closed && c.lines.empty() && !scpi::busy(c.client) && c.out.empty())
                c.gone = true;
        }
        for (size_t i = conns.size(); i-- > 0;)
            if (conns[i]->gone) {
                net::close_handle(conns[i]->handle);
                conns.erase(conns.begin() + static_cast<long>(i));
            }
        // The reading is kept fresh each round while clients ask for it, also between the
        // commands of a busy client: a question that comes during another client's exchange
        // is then answered from it at once.
        core::poll();
    }
    frontends::close();
    for (const auto& c : conns)
        net::close_handle(c->handle);
    conns.clear();
    net::close_handle(listener);
    return core::finish(a, EXIT_DONE);
}
