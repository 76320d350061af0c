// SPDX-License-Identifier: GPL-3.0-or-later
// The raw TCP kind of line (see tcpline.h).
#include "platform/tcpline.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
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

class Tcp : public serline::Line {
public:
    Tcp(std::string where, std::string host, int port)
        : where_(std::move(where)), host_(std::move(host)), port_(port) {}
    ~Tcp() override { close(); }

    const std::string& name() const override { return where_; }

    Error open() override {
        if (port_ == 0)
            return {serline::NOT_FOUND, where_ + ": not a tcp://HOST:PORT line"};
        if (Error e = start())
            return e;
        pollfd p = {pending_, POLLOUT, 0};
        int r;
        do {
            r = poll(&p, 1, static_cast<int>(std::chrono::milliseconds(CONNECT_TIME).count()));
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            abandon();
            return {serline::REFUSED, where_ + ": no answer from the server"};
        }
        return finish();
    }

    // Connects again without waiting: a connection under way is looked at, one that took too
    // long is given up, and none starts a new one.
    bool reopen() override {
        if (pending_ >= 0 && steady::now() - started_ > CONNECT_TIME)
            abandon();
        if (pending_ < 0 && start())
            return false;
        pollfd p = {pending_, POLLOUT, 0};
        if (poll(&p, 1, 0) <= 0)
            return false;
        return !finish();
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
    // A non-blocking connection under way in pending_.
    Error start() {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port_);
        if (const int r = getaddrinfo(host_.c_str(), service.c_str(), &hints, &found); r != 0)
            return {serline::NOT_FOUND, where_ + ": " + gai_strerror(r)};
        Error e{serline::REFUSED, where_ + ": no address"};
        for (addrinfo* a = found; a; a = a->ai_next) {
            const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                  a->ai_protocol);
            if (fd < 0) {
                e = {serline::FAILED, where_ + ": " + std::strerror(errno)};
                continue;
            }
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
                pending_ = fd;
                started_ = steady::now();
                e = {};
                break;
            }
            e = {serline::REFUSED, where_ + ": " + std::strerror(errno)};
            ::close(fd);
        }
        freeaddrinfo(found);
        return e;
    }

    // The connection under way has finished, made or refused.
    Error finish() {
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(pending_, SOL_SOCKET, SO_ERROR, &error, &len) < 0)
            error = errno;
        if (error != 0) {
            abandon();
            return {serline::REFUSED, where_ + ": " + std::strerror(error)};
        }
        // Every byte goes out alone and waits for its echo: no byte may wait for the next.
        const int one = 1;
        setsockopt(pending_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(pending_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        fd_ = pending_;
        pending_ = -1;
        return {};
    }

    void abandon() {
        if (pending_ >= 0)
            ::close(pending_);
        pending_ = -1;
    }

    std::string where_, host_;
    int port_;
    int fd_ = -1;
    int pending_ = -1;        // a connection being made
    steady::time_point started_{};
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
