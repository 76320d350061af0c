// SPDX-License-Identifier: GPL-3.0-or-later
// The serial class on a raw TCP line: the simulated supply behind a relay that does what a
// network serial server's raw port does (every byte of the connection is a byte of the
// line), on loopback. The relay can drop its connection and refuse new ones, as a server
// restarted or a cable pulled on its side would.
#include "platform/serline.h"
#include "platform/socket.h"
#include "platform/tcpline.h"
#include "serial/SERIAL.h"
#include "tests/support/files.h"
#include "tests/support/run_zulan.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/time_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using test_support::SimSupply;
using steady = std::chrono::steady_clock;

// Taken from the steady clock, so a change of the system time during a test cannot bend a measured
// interval.
double seconds_since(steady::time_point t0) {
    return std::chrono::duration<double>(steady::now() - t0).count();
}

// One connection at a time between a loopback TCP port and the simulator's pty.
class Relay {
public:
    // host: the address it listens on, "127.0.0.1" or "::1"; port 0: a free one.
    explicit Relay(const std::string& pty, const std::string& host = "127.0.0.1", int port = 0) : host_(host) {
        pty_ = ::open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios t{};
        tcgetattr(pty_, &t);
        cfmakeraw(&t);
        tcsetattr(pty_, TCSANOW, &t);
        listen_on(port);
        worker_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stop_ = true;
        worker_.join();
        std::lock_guard<std::mutex> lock(m_);
        if (client_ >= 0)
            ::close(client_);
        if (listener_ >= 0)
            net::close_handle(listener_);
        ::close(pty_);
    }
    int port() const { return port_; }
    std::string where() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

    // The server goes away: the connection is closed and new ones are refused.
    void go_away() {
        // The lock can be taken while the worker sits in poll(), which it does unlocked. When the
        // worker has the lock again it finds client_ at -1 and drops the poll results, which
        // belonged to the closed connection.
        std::lock_guard<std::mutex> lock(m_);
        if (client_ >= 0)
            ::close(client_);
        client_ = -1;
        net::close_handle(listener_);
        listener_ = -1;
    }
    // ... and is back on the same port.
    void come_back() {
        std::lock_guard<std::mutex> lock(m_);
        // port_ still holds the number from the first bind, so where() stays valid across the
        // outage and the line under test finds the server at the address it was given.
        listen_on(port_);
    }
    int connections() const { return connections_.load(); }

private:
    void listen_on(int port) {
        std::string error;
        bool loopback = false;
        listener_ = net::listen_tcp(host_, port, error, loopback);
        EXPECT_GE(listener_, 0) << error;
        port_ = net::bound_port(listener_);
    }

    void run() {
        char buf[512];
        while (!stop_) {
            std::unique_lock<std::mutex> lock(m_);
            // A failed accept leaves client_ negative, so it is tried again in the next round.
            // While a client is connected no other is accepted.
            if (client_ < 0 && listener_ >= 0) {
                std::string peer;
                client_ = net::accept_client(listener_, peer);
                if (client_ >= 0)
                    ++connections_;
            }
            // Without a client the second entry holds -1 and is left out by the count of 1. The 5
            // ms limit bounds how long a new connection or stop_ goes unnoticed.
            pollfd p[2] = {{pty_, POLLIN, 0}, {client_, POLLIN, 0}};
            lock.unlock();
            ::poll(p, client_ >= 0 ? 2 : 1, 5);
            lock.lock();
            if (client_ < 0)
                continue;   // what the supply says meanwhile stays in the pty
            if (p[0].revents & POLLIN) {
                const ssize_t n = ::read(pty_, buf, sizeof buf);
                if (n > 0)
                    net::send_all(client_, std::string(buf, size_t(n)), 1000);
            }
            // POLLHUP counts too, so a hang-up that comes without data still reaches receive() and
            // ends the connection there. Results of 0 and -2 end it; another negative result keeps
            // it for the next round.
            if (p[1].revents & (POLLIN | POLLHUP)) {
                const long n = net::receive(client_, buf, sizeof buf);
                if (n > 0) {
                    if (::write(pty_, buf, size_t(n)) != n)
                        ADD_FAILURE() << "the relay could not write to the pty";
                } else if (n == 0 || n == -2) {
                    ::close(client_);
                    client_ = -1;
                }
            }
        }
    }

    std::string host_;
    int pty_ = -1;
    int listener_ = -1;
    int client_ = -1;
    int port_ = 0;
    // Atomic because the test reads the count without the lock while the worker raises it.
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_{false};
    // Guards client_ and listener_, which the worker shares with go_away() and come_back().
    std::mutex m_;
    std::thread worker_;
};

// Global because the teller is a plain function pointer and has no object to write to. Each test
// clears it before it compares.
std::string told;   // what the line told, with the program's name

void tell(const serline::Error& e) { told += "prog: " + e.text + "\n"; }

class OnTcp : public ::testing::Test {
protected:
    void SetUp() override {
        told.clear();
        serline::set_teller(&tell);
        ASSERT_FALSE(sim.path().empty());
        serial::give_line(1, {relay.where()});
    }
    void TearDown() override {
        port.teardown();
        serial::give_line(1, {});
        serline::set_teller(nullptr);
    }
    // Everything that has come, read from the ring.
    std::string drained() {
        std::string got;
        // Asked with a wait of 0, so the loop ends at the first moment the ring is empty. That is
        // why exchange() waits for the supply to fall quiet first.
        for (char c; port.wait_input(0);) {
            port >> c;
            got.push_back(c);
        }
        return got;
    }
    // Gives back the echo and the reply together, with each CR written as the two characters \r:
    // GMAX yields its own five bytes and then 300250 and a CR.
    std::string exchange(const char* command) {
        port << command;
        EXPECT_TRUE(sim.wait_quiet());
        return test_support::shown(drained());
    }
    // The order of these members matters: relay needs the path of a running sim, and destruction
    // runs backwards, so the port goes first and the supply last.
    SimSupply sim;
    Relay relay{sim.path()};
    serial port;
};

TEST_F(OnTcp, TheSupplyAnswersAsOnItsOwnLine) {
    ASSERT_EQ(port.setup(1, 9600, 0, 8, 1), 0) << told;
    EXPECT_EQ(port.error().code, serline::NONE);
    EXPECT_EQ(port.line.name(), relay.where());
    const auto t0 = steady::now();
    EXPECT_EQ(exchange("GMAX\r"), "GMAX\\r300250\\r");
    // Woken by each echo, not by the 400 ms limit: TCP_NODELAY lets no byte wait.
    EXPECT_LT(seconds_since(t0), test_support::limit(1.5));
    EXPECT_EQ(exchange("SESS\r"), "SESS\\r");
    EXPECT_EQ(test_support::shown(sim.received()), "GMAX\\rSESS\\r");
    EXPECT_EQ(told, "");
}

bool line_lost(serial& port) {
    port.line.receive();
    return port.line.is_lost();
}
bool line_open(serial& port) {
    port.line.receive();
    return port.line.is_open();
}
bool within(const std::function<bool()>& holds, double seconds) {
    const auto t0 = steady::now();
    while (!holds()) {
        if (seconds_since(t0) > test_support::limit(seconds))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The server closed the connection: told once, no wait for echoes meanwhile, attempts that
// are refused say nothing, and once the server is back the line is connected again and
// the exchanges go on.
TEST_F(OnTcp, AClosedConnectionIsLostAndMadeAgainWhenTheServerIsBack) {
    ASSERT_EQ(port.setup(1, 9600, 0, 8, 1), 0) << told;
    EXPECT_EQ(exchange("GMAX\r"), "GMAX\\r300250\\r");
    relay.go_away();
    ASSERT_TRUE(within([this] { return line_lost(port); }, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));   // refused attempts
    EXPECT_TRUE(line_lost(port));
    EXPECT_EQ(told, "prog: " + relay.where() +
                        ": device lost (hang-up); it is opened again when it is back\n");
    const auto t0 = steady::now();
    port << "GETD\r";
    EXPECT_LT(seconds_since(t0), 0.2) << "a send on a lost line returns at once";

    told.clear();
    sim.clear_log();
    relay.come_back();
    ASSERT_TRUE(within([this] { return line_open(port); }, 5)) << "not connected again within 5 s";
    EXPECT_EQ(told, "prog: " + relay.where() + ": device back\n");
    EXPECT_EQ(exchange("GMAX\r"), "GMAX\\r300250\\r");
    EXPECT_EQ(relay.connections(), 2);
    EXPECT_EQ(test_support::shown(sim.received()), "GMAX\\r") << "nothing sent while lost";
}

// A port nobody listens on: bound, then closed again.
int closed_port() {
    std::string error;
    bool loopback = false;
    const int h = net::listen_tcp("127.0.0.1", 0, error, loopback);
    const int p = net::bound_port(h);
    net::close_handle(h);
    return p;
}

TEST(TcpLine, ALineThatCannotBeMadeIsAValueAndToldOnce) {
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(closed_port());
    const struct {
        std::string where;
        serline::Code code;
        std::string text;   // its start
    } cases[] = {
        {refused, serline::REFUSED, refused + ": Connection refused"},
        {"tcp://127.0.0.1", serline::NOT_FOUND, "tcp://127.0.0.1: not a tcp://HOST:PORT line"},
        {"tcp://127.0.0.1:0", serline::NOT_FOUND, "tcp://127.0.0.1:0: not a tcp://HOST:PORT line"},
        {"tcp://host.invalid:4001", serline::NOT_FOUND, "tcp://host.invalid:4001: "},
    };
    serline::set_teller(&tell);
    for (const auto& c : cases) {
        told.clear();
        serial port;
        serial::give_line(1, {c.where});
        EXPECT_EQ(port.setup(1, 9600, 0, 8, 1), -1) << c.where;
        EXPECT_EQ(port.error().code, c.code) << c.where << ": " << port.error().text;
        EXPECT_EQ(port.error().text.rfind(c.text, 0), 0u) << c.where << ": " << port.error().text;
        EXPECT_EQ(told, "prog: " + port.error().text + "\n") << c.where;
        EXPECT_FALSE(port.line.is_open());
        const auto t0 = steady::now();
        port << "GMAX\r";
        EXPECT_LT(seconds_since(t0), 0.2) << c.where << ": sends on a line not open wait";
    }
    serial::give_line(1, {});
    serline::set_teller(nullptr);
}

TEST(TcpLine, TheFormOfTheAddress) {
    // The brackets around an IPv6 address are not part of the host, and without them its colons
    // make the port ambiguous. Ports run from 1 to 65535, with both ends and their neighbours
    // tried.
    const struct {
        const char* where;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"tcp://127.0.0.1:4001", true, "127.0.0.1", 4001},
        {"tcp://lab-psu.local:23", true, "lab-psu.local", 23},
        {"tcp://[::1]:65535", true, "::1", 65535},
        {"tcp://[fe80::1]:1", true, "fe80::1", 1},
        {"tcp://::1:4001", false, "", 0},
        {"tcp://host:0", false, "", 0},
        {"tcp://host:65536", false, "", 0},
        {"tcp://host:40a1", false, "", 0},
        {"tcp://host:", false, "", 0},
        {"tcp://:4001", false, "", 0},
        {"tcp://[]:4001", false, "", 0},
        {"tcp://host", false, "", 0},
        {"udp://host:4001", false, "", 0},
        {"/dev/ttyUSB0", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string host;
        int port = 0;
        EXPECT_EQ(tcpline::parse(c.where, host, port), c.ok) << c.where;
        // After a refusal host and port are not looked at; only the result counts.
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.where;
            EXPECT_EQ(port, c.port) << c.where;
        }
    }
}

// zulctl on a network serial server: the same command, the same bytes.
TEST(TcpLine, ZulctlReachesTheSupplyThroughTheServer) {
    SimSupply sim;
    Relay relay(sim.path());
    const std::string command = std::string(ZULCTL_BIN) + " --port " + relay.where() + " status 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    // Read to the end before pclose(), which waits for the program and gives its exit status.
    while (size_t n = fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    const int status = pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    // The supply's 300250 read as 300 tenths of a volt and 250 hundredths of an ampere.
    EXPECT_NE(out.find("limits      30.0 V  2.50 A"), std::string::npos) << out;
    const std::string got = test_support::shown(sim.received());
    EXPECT_EQ(got.rfind("GMAX\\rSESS\\r", 0), 0u) << got;
    // Six characters, since the CR is shown as two: the session must be closed by the last command
    // sent.
    EXPECT_EQ(got.substr(got.size() - 6), "ENDS\\r") << got;

    const std::string refused = "tcp://127.0.0.1:" + std::to_string(closed_port());
    p = popen((std::string(ZULCTL_BIN) + " --port " + refused + " status 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    out.clear();
    while (size_t n = fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    // A line that cannot be made has its own exit status, 5, and the message below must be the
    // whole output.
    EXPECT_EQ(WEXITSTATUS(pclose(p)), 5) << out;
    EXPECT_EQ(out, "zulctl: " + refused + ": Connection refused\n");
}

// A port bound on both loopback addresses and listened on by neither: a connection to it is
// refused on each, and no other program can take it meanwhile. Closed on destruction.
class RefusedOnBoth {
public:
    RefusedOnBoth() {
        for (int tries = 0; tries < 20 && port_ == 0; ++tries) {
            const int v4 = bound("127.0.0.1", 0);
            const int p = bound_port(v4);
            const int v6 = p > 0 ? bound("::1", p) : -1;
            if (v6 >= 0) {
                fds_[0] = v4;
                fds_[1] = v6;
                port_ = p;
            } else if (v4 >= 0) {
                ::close(v4);
            }
        }
        EXPECT_NE(port_, 0) << "no port free on both 127.0.0.1 and ::1";
    }
    ~RefusedOnBoth() {
        for (int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }
    int port() const { return port_; }
    // The port, no longer held on host ("127.0.0.1" or "::1"): for a server to listen there.
    int release(const std::string& host) {
        int& fd = fds_[host == "::1" ? 1 : 0];
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        return port_;
    }

    static int bound(const char* host, int port) {
        sockaddr_storage a{};
        socklen_t len = 0;
        if (std::strchr(host, ':')) {
            auto* six = reinterpret_cast<sockaddr_in6*>(&a);
            six->sin6_family = AF_INET6;
            six->sin6_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET6, host, &six->sin6_addr);
            len = sizeof *six;
        } else {
            auto* four = reinterpret_cast<sockaddr_in*>(&a);
            four->sin_family = AF_INET;
            four->sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, host, &four->sin_addr);
            len = sizeof *four;
        }
        const int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    static int bound_port(int fd) {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return 0;
        return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }

private:
    int fds_[2] = {-1, -1};
    int port_ = 0;
};

// The addresses "localhost" has here, in the resolver's order ("::1", "127.0.0.1").
std::vector<std::string> localhost_addresses() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<std::string> got;
    if (getaddrinfo("localhost", "1", &hints, &found) != 0)
        return got;
    for (addrinfo* a = found; a; a = a->ai_next) {
        char host[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
            got.push_back(host);
    }
    freeaddrinfo(found);
    return got;
}

// zulctl ARGS where localhost is both ::1 and 127.0.0.1: in a user and mount namespace of its
// own with Debian's hosts file (as netbase writes it) laid over /etc/hosts; or, where no
// namespace can be made (in a chroot, or with user namespaces off), as it is when this
// machine's localhost already has both. ran is false when neither could be done.
test_support::RunResult zulctl_where_localhost_is_both(const std::vector<std::string>& args, bool& ran) {
    static const std::string hosts = [] {
        char t[] = "/tmp/zulan-hosts-XXXXXX";
        const int fd = mkstemp(t);
        if (fd >= 0)
            ::close(fd);
        test_support::spit(t, "127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n");
        return std::string(t);
    }();
    test_support::RunOptions o;
    o.args = {"-rm", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts};
    static const bool namespaces = test_support::run_program("/usr/bin/unshare", o).exit_code == 0;
    ran = true;
    if (namespaces) {
        o.args.push_back(ZULCTL_BIN);
        o.args.insert(o.args.end(), args.begin(), args.end());
        return test_support::run_program("/usr/bin/unshare", o);
    }
    const auto here = localhost_addresses();
    if (std::count(here.begin(), here.end(), "::1") && std::count(here.begin(), here.end(), "127.0.0.1")) {
        o.args = args;
        return test_support::run_program(ZULCTL_BIN, o);
    }
    ran = false;
    return {};
}

// localhost as ::1 and 127.0.0.1 and a server on one of them only: zulctl reaches it, in
// the resolver's order or not. With a server on neither, the error names both addresses.
TEST(TcpLine, EachAddressOfANameIsTriedInTurn) {
    bool ran = false;
    for (const char* server : {"127.0.0.1", "::1"}) {
        SimSupply sim;
        // The port on the other address is held, refusing, so that nobody else answers there.
        RefusedOnBoth held;
        Relay relay(sim.path(), server, held.release(server));
        const std::string where = "tcp://localhost:" + std::to_string(relay.port());
        const auto r = zulctl_where_localhost_is_both({"--port", where, "status"}, ran);
        if (!ran)
            GTEST_SKIP() << "localhost here is not both ::1 and 127.0.0.1, and no user namespace can lay a "
                            "hosts file of the test's own over /etc/hosts";
        EXPECT_EQ(r.exit_code, 0) << "the server on " << server << ": " << r.err;
        EXPECT_NE(r.out.find("limits      30.0 V  2.50 A"), std::string::npos) << server << ": " << r.out;
        EXPECT_EQ(test_support::shown(sim.received()).rfind("GMAX\\rSESS\\r", 0), 0u) << server;
    }
    RefusedOnBoth closed;
    const std::string p = std::to_string(closed.port());
    const std::string where = "tcp://localhost:" + p;
    const auto r = zulctl_where_localhost_is_both({"--port", where, "status"}, ran);
    EXPECT_EQ(r.exit_code, 5) << r.err;
    // One line: the line, then each address with its reason, in the resolver's order.
    const std::string six = "[::1]:" + p + ": Connection refused", four = "127.0.0.1:" + p + ": Connection refused";
    EXPECT_TRUE(r.err == "zulctl: " + where + ": " + six + "; " + four + "\n" ||
                r.err == "zulctl: " + where + ": " + four + "; " + six + "\n")
        << r.err;
}

} // namespace
