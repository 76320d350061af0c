// serve: the SCPI server on a raw TCP socket. One thread: the supply answers one command at a
// time, so the clients' lines are taken in turn, one line of each client a round, and each
// client's answers come in the order of its lines.
#include "ctl/commands.h"

#include "ctl/frontends.h"
#include "ctl/link.h"
#include "ctl/scpi.h"
#include "platform/socket.h"
#include "protocol/COMPORT.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t max_clients = 16;
constexpr int send_timeout_ms = 2000;   // a client that does not read its answers is dropped

struct Connection {
    int handle;
    std::string peer;
    scpi::Client client;
    std::deque<std::string> lines;
    bool closed = false;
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
    if (listener < 0) {
        std::fprintf(stderr, "zulctl: --listen %s: %s\n", a.listen.c_str(), error.c_str());
        return EXIT_USAGE;
    }
    if (const int r = frontends::open(a)) {
        net::close_handle(listener);
        return r;
    }
    if (const int r = open_and_probe(a)) {
        frontends::close();
        net::close_handle(listener);
        return r;
    }
    if (!loopback)
        std::fprintf(stderr, "zulctl: warning: %s is reachable from other machines and the socket has no "
                             "authentication: anyone who reaches it can set the supply\n", a.listen.c_str());
    begin_session();
    take_set_point();
    std::fprintf(stderr, "zulctl: serving SCPI on %s:%d\n", host.c_str(), net::bound_port(listener));
    frontends::start(a, "serving SCPI on " + a.listen);
    catch_stop(true);
    std::vector<std::unique_ptr<Connection>> conns;
    std::vector<int> handles;
    std::vector<bool> ready;
    char buf[4096];
    while (!stop_requested()) {
        handles.assign(1, listener);
        for (const auto& c : conns)
            handles.push_back(c->handle);
        frontends::add_handles(handles);
        bool pending = false;
        for (const auto& c : conns)
            pending = pending || !c->lines.empty();
        net::wait_input(handles, ready, pending ? 0 : frontends::timeout_ms(200));
        frontends::service();
        if (ready[0]) {
            std::string peer;
            for (int h; (h = net::accept_client(listener, peer)) >= 0;) {
                if (conns.size() >= max_clients) {
                    net::close_handle(h);   // full: refused at once
                    continue;
                }
                conns.push_back(std::make_unique<Connection>(Connection{h, peer, {}, {}}));
            }
        }
        for (size_t i = 0; i + 1 < ready.size() && i < conns.size(); ++i) {
            if (!ready[i + 1])
                continue;
            Connection& c = *conns[i];
            const long n = net::receive(c.handle, buf, sizeof buf);
            if (n == 0 || n == -2)
                c.closed = true;
            else if (n > 0)
                scpi::take_bytes(c.client, buf, static_cast<size_t>(n), c.lines);
        }
        // One line of each client a round.
        for (auto& cp : conns) {
            Connection& c = *cp;
            if (c.lines.empty())
                continue;
            // Lines that came before a client hung up are still carried out (echo ... | nc).
            const std::string line = std::move(c.lines.front());
            c.lines.pop_front();
            const std::string answer = scpi::execute(c.client, line);
            if (!answer.empty() && !c.closed && !net::send_all(c.handle, answer, send_timeout_ms))
                c.closed = true;
        }
        for (size_t i = conns.size(); i-- > 0;)
            if (conns[i]->closed && conns[i]->lines.empty()) {
                net::close_handle(conns[i]->handle);
                conns.erase(conns.begin() + static_cast<long>(i));
            }
    }
    frontends::close();
    for (const auto& c : conns)
        net::close_handle(c->handle);
    net::close_handle(listener);
    catch_stop(false);
    return end_session(a, EXIT_DONE);
}
