// SPDX-License-Identifier: GPL-3.0-or-later
// The raw TCP kind of line (see tcpline.h).
#include "platform/tcpline.h"

#include "platform/wakeup.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tcpline {
namespace {

using serline::Error;
using steady = std::chrono::steady_clock;

// How long a connection may take to be made: the first open waits for it, a reopen gives
// it up after this and starts again.
constexpr auto CONNECT_TIME = std::chrono::seconds(3);

// One address of a name, as getaddrinfo gave it.
struct Address {
    int family, socktype, protocol;
    sockaddr_storage address;
    socklen_t length;
    std::string shown;   // "127.0.0.1:5025", "[::1]:5025"
};

// A name being looked up on a thread of its own, so that a resolver that never answers holds
// up neither a reopen (which does not wait) nor a program's end (serline::cut_opens). Shared
// by the line and that thread; the last of them to let go ends it.
struct Lookup {
    std::mutex m;
    bool done = false;
    int result = 0;              // getaddrinfo's
    std::vector<Address> found;
    wakeup::Event finished;      // set once done
};

std::shared_ptr<Lookup> start_lookup(const std::string& host, int port) {
    auto l = std::make_shared<Lookup>();
    if (l->finished.handle() < 0)
        return nullptr;
    std::thread([l, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const std::string service = std::to_string(port);
        const int r = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
        std::vector<Address> found;
        for (addrinfo* a = r == 0 ? list : nullptr; a; a = a->ai_next) {
            Address d{a->ai_family, a->ai_socktype, a->ai_protocol, {}, a->ai_addrlen, {}};
            if (a->ai_addrlen > sizeof d.address)
                continue;
            std::memcpy(&d.address, a->ai_addr, a->ai_addrlen);
            char text[NI_MAXHOST] = "?";
            getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
            d.shown = (a->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text)) + ":" + service;
            found.push_back(d);
        }
        if (list)
            freeaddrinfo(list);
        std::lock_guard<std::mutex> lock(l->m);
        l->result = r;
        l->found = std::move(found);
        l->done = true;
        l->finished.set();
    }).detach();
    return l;
}

class Tcp : public serline::Line {
public:
    Tcp(std::string where, std::string host, int port)
        : where_(std::move(where)), host_(std::move(host)), port_(port) {}
    ~Tcp() override { close(); }

    const std::string& name() const override { return where_; }

    Error open() override {
        if (port_ == 0)
            return {serline::NOT_FOUND, where_ + ": not a tcp://HOST:PORT line"};
        addresses_.clear();   // the name looked up afresh
        if (Error e = start(true))
            return e;
        // Each address of the name in turn, until one connects or none is left.
        while (pending_ >= 0) {
            pollfd p[2] = {{pending_, POLLOUT, 0}, {serline::opens_cut_event(), POLLIN, 0}};
            int r;
            do {
                r = poll(p, 2, static_cast<int>(std::chrono::milliseconds(CONNECT_TIME).count()));
            } while (r < 0 && errno == EINTR);
            if (serline::opens_cut()) {
                abandon();
                return ended();
            }
            if (Error e = r == 0 ? next_after("no answer") : finish())
                return e;
        }
        return {};
    }

    // Connects again without waiting: a connection under way is looked at, one that took too
    // long is given up for the name's next address, and none starts a new one (the name
    // looked up again).
    bool reopen() override {
        if (pending_ >= 0 && steady::now() - started_ > CONNECT_TIME && next_after("no answer"))
            return false;
        if (pending_ < 0) {
            addresses_.clear();
            if (start(false))
                return false;
        }
        while (pending_ >= 0) {
            pollfd p = {pending_, POLLOUT, 0};
            if (poll(&p, 1, 0) <= 0 || finish())
                return false;
        }
        return true;
    }

    bool comes_back() const override { return true; }
    Error set_speed(long) override { return {}; }
    Error set_format(int, int, int) override { return {}; }
    int set_modem_lines(bool, bool) override { return fd_ < 0 ? -1 : 1; }
    int descriptor() const override { return fd_; }

    long read(uint8_t* buffer, size_t size) override {
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, size, 0);
            if (n > 0)
                return n;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return 0;
            if (n == 0)
                errno = 0;   // the server closed the connection: a hang-up
            return -1;
        }
    }

    int write_byte(uint8_t byte) override {
        if (fd_ < 0)
            return -1;
        for (int tries = 0; tries < 5; ++tries) {
            // MSG_NOSIGNAL: a closed connection is an error here, not the end of the program.
            const ssize_t n = ::send(fd_, &byte, 1, MSG_NOSIGNAL);
            if (n == 1)
                return 0;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p = {fd_, POLLOUT, 0};
                poll(&p, 1, 100);
                continue;
            }
            return -1;
        }
        return -1;
    }

    void drop() override {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    void close() override {
        drop();
        abandon();
    }

private:
    // A non-blocking connection under way in pending_ to the next address of the name not
    // tried yet (the name is looked up when no address is left); the error naming every
    // address tried when none could be started.
    Error start(bool wait) {
        if (addresses_.empty()) {
            if (Error e = look_up(wait))
                return e;
        }
        while (next_ < addresses_.size()) {
            const Address& a = addresses_[next_++];
            const int fd = socket(a.family, a.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.protocol);
            if (fd < 0) {
                failed_.push_back(a.shown + ": " + std::strerror(errno));
                continue;
            }
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0 ||
                errno == EINPROGRESS) {
                pending_ = fd;
                started_ = steady::now();
                return {};
            }
            failed_.push_back(a.shown + ": " + std::strerror(errno));
            ::close(fd);
        }
        return failure();
    }

    // The name's addresses into addresses_: waited for (until the resolver answers, or the
    // program's end cuts the wait) or, without wait, an error while it is not known yet (the
    // lookup goes on for the next reopen).
    Error look_up(bool wait) {
        if (serline::opens_cut())
            return ended();
        if (!lookup_)
            lookup_ = start_lookup(host_, port_);
        if (!lookup_)
            return {serline::NOT_FOUND, where_ + ": " + std::strerror(errno)};
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(lookup_->m);
                if (lookup_->done)
                    break;
            }
            if (!wait)
                return {serline::NOT_FOUND, where_ + ": " + host_ + " is being looked up"};
            pollfd p[2] = {{lookup_->finished.handle(), POLLIN, 0}, {serline::opens_cut_event(), POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR)
                return {serline::NOT_FOUND, where_ + ": " + std::strerror(errno)};
            if (serline::opens_cut())
                return ended();
        }
        const std::shared_ptr<Lookup> l = std::move(lookup_);
        std::lock_guard<std::mutex> lock(l->m);
        if (l->result != 0)
            return {serline::NOT_FOUND, where_ + ": " + gai_strerror(l->result)};
        addresses_ = l->found;
        next_ = 0;
        failed_.clear();
        return {};
    }

    // The program's end came while the line was being opened.
    Error ended() const { return {serline::NOT_FOUND, where_ + ": not connected: the program ends"}; }

    // The connection under way has finished: made, or refused and the next address tried.
    Error finish() {
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(pending_, SOL_SOCKET, SO_ERROR, &error, &len) < 0)
            error = errno;
        if (error != 0)
            return next_after(std::strerror(error));
        // Every byte goes out alone and waits for its echo: no byte may wait for the next.
        const int one = 1;
        setsockopt(pending_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(pending_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        fd_ = pending_;
        pending_ = -1;
        addresses_.clear();
        return {};
    }

    // The connection under way failed for `why`: one to the next address is started (no
    // error, pending_ set), or the error when none is left.
    Error next_after(const std::string& why) {
        abandon();
        failed_.push_back(addresses_[next_ - 1].shown + ": " + why);
        return start(false);
    }

    // Every address failed: "WHERE: REASON" for an address given as such, else each address
    // of the name with its reason. The next start looks the name up again.
    Error failure() {
        std::string text;
        in6_addr any;
        const bool numeric = failed_.size() == 1 && (inet_pton(AF_INET, host_.c_str(), &any) == 1 ||
                                                     inet_pton(AF_INET6, host_.c_str(), &any) == 1);
        if (numeric) {
            text = failed_[0].substr(failed_[0].find(": ") + 2);
            if (text == "no answer")
                text = "no answer from the server";
        }
        for (size_t i = 0; !numeric && i < failed_.size(); ++i)
            text += (i ? "; " : "") + failed_[i];
        if (failed_.empty())
            text = "no address";
        addresses_.clear();
        failed_.clear();
        return {serline::REFUSED, where_ + ": " + text};
    }

    void abandon() {
        if (pending_ >= 0)
            ::close(pending_);
        pending_ = -1;
    }

    std::string where_, host_;
    int port_;
    int fd_ = -1;
    int pending_ = -1;                   // a connection being made, to addresses_[next_ - 1]
    steady::time_point started_{};
    std::vector<Address> addresses_;     // the name's, while they are being tried
    size_t next_ = 0;                    // the next one to try
    std::vector<std::string> failed_;    // "ADDRESS: reason" of each one tried
    std::shared_ptr<Lookup> lookup_;     // the name being looked up, until its addresses are taken
};

} // namespace

bool parse(const std::string& where, std::string& host, int& port) {
    const std::string scheme = "tcp://";
    if (where.rfind(scheme, 0) != 0)
        return false;
    const std::string rest = where.substr(scheme.size());
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size())
        return false;
    host = rest.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return false;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return false;   // an IPv6 address goes in brackets
    }
    const std::string digits = rest.substr(colon + 1);
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::atoi(digits.c_str());
    return port >= 1 && port <= 65535;
}

std::unique_ptr<serline::Line> make(const std::string& where) {
    std::string host;
    int port = 0;
    if (!parse(where, host, port))
        port = 0;   // open() says what is wrong
    return std::make_unique<Tcp>(where, host, port);
}

} // namespace tcpline
