// SPDX-License-Identifier: GPL-3.0-or-later
// zulctl serve as a bench: every supply of a machine in one process. The command line and the
// bench's file refused with the place of the fault; one answering supply's readings while the
// others are silent, unplugged or slow, against the same supply beside three that answer;
// each supply's own SCPI address, unix sockets included, its metrics under its name, the
// service manager's status, and ENDS to each at the end.
#include "tests/support/files.h"
#include "tests/support/run_zulan.h"
#include "tests/support/serve_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

using test_support::TempDir;
using test_support::connect_to;
using test_support::free_port;
using namespace test_support::serve;

test_support::RunResult run(std::vector<std::string> args) {
    test_support::RunOptions o;
    o.args = std::move(args);
    o.timeout_s = 10;
    return test_support::run_program(ZULCTL_BIN, o);
}

// A GET's whole answer (head and body), "" when none came.
std::string http_get(int port, const std::string& path) {
    const int fd = connect_to(port);
    if (fd < 0)
        return "";
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return "";
    }
    std::string answer;
    char b[4096];
    for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;)
        answer.append(b, static_cast<size_t>(n));
    close(fd);
    return answer;
}

struct UsageCase {
    std::vector<std::string> args;   // after "serve"
    std::string file;                // the --config file's text, "" for none
    std::string said;                // in the one line on stderr
};

TEST(Bench, ACommandLineOrFileAtFaultIsAUsageErrorThatNamesThePlace) {
    TempDir dir;
    const std::string conf = dir / "bench.conf";
    const std::vector<UsageCase> cases = {
        {{"--supply", "a=/dev/null", "--port", "/dev/null"}, "", "--port with --supply"},
        {{"--supply", "a=/dev/null", "--listen", "127.0.0.1:0"}, "", "--listen with --supply"},
        {{"--supply", "a"}, "", "not NAME=PORT"},
        {{"--supply", "a=/x,scpi="}, "", "scpi= needs an address"},
        {{"--supply", "a b=/x,scpi=127.0.0.1:0"}, "", "a name of letters"},
        {{"--supply", "a=/x,scpi=127.0.0.1:0", "--supply", "a=/y"}, "", "a second supply of that name"},
        {{"--supply", "a=/x,scpi=127.0.0.1:0", "--supply", "b=/x"}, "", "/x is supply a's port too"},
        {{"--supply", "a=/x,scpi=127.0.0.1:7", "--supply", "b=/y,scpi=127.0.0.1:7"}, "", "is supply a's address too"},
        {{"--supply", "bench=/x,scpi=127.0.0.1:0"}, "", "the bench's own name"},
        {{"--supply", "a=/x"}, "", "nothing to serve"},
        {{"--supply", "a=/x,scpi=unix:relative"}, "", "unix: takes an absolute path"},
        {{"--config", conf}, "[server]\nmetric = 1\n", ":2: metric: not one of serve's options"},
        {{"--config", conf}, "interval = 1\n", ":1: interval before any [server]"},
        {{"--config", conf}, "# a bench\n[servers]\n", ":2: [servers]: not [server] or [supply NAME]"},
        {{"--config", conf}, "[supply a]\nscpi = 127.0.0.1:0\n", ":1: supply a has no port"},
        {{"--config", conf}, "[supply a]\nport = /x\nport = /y\n", ":3: port given twice"},
        {{"--config", conf}, "[supply a]\nport = /x\nbaud = 9600\n", ":3: baud: a supply's keys are port and scpi"},
        {{"--config", conf}, "[server]\nha-discovery = maybe\n", ":2: ha-discovery = maybe: yes or no"},
        {{"--config", conf}, "[server]\ninterval = soon\n", ":2: interval soon: not a number"},
        {{"--config", conf}, "[server]\nport = /dev/ttyS0\n", ":2: port: not one of serve's options"},
        {{"--config", dir / "none.conf"}, "", "none.conf: No such file"},
    };
    for (const auto& c : cases) {
        if (!c.file.empty())
            test_support::spit(conf, c.file);
        std::vector<std::string> args = {"serve"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run(args);
        const std::string shown = test_support::command_line(args) + (c.file.empty() ? "" : " with\n" + c.file);
        EXPECT_EQ(r.exit_code, 2) << shown << "\n" << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << shown << "\n" << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << "\n" << r.err;
    }
}

// A unix socket: for the device's group only, taken over when stale, removed at the end.
TEST(Bench, AUnixSocketIsTheDevicesGroupsAloneAndGoesAtTheEnd) {
    TempDir dir;
    SimSupply sim;
    const std::string path = dir / "psu.scpi";
    // A socket a server left behind.
    {
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        close(s);
    }
    Server server(Server::CommandLine{{"--port", sim.path(), "serve", "--listen", "unix:" + path}});
    ASSERT_TRUE(server.ready("serving SCPI on unix:" + path)) << server.err();
    struct stat st{}, dev{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(stat(sim.path().c_str(), &dev), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, dev.st_gid);
    const int c = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(ask(c, "VOLT 4.5;VOLT?"), "4.5");
    close(c);
    // A second server at the same path finds this one there.
    const auto second = run({"--port", "/dev/null", "serve", "--listen", "unix:" + path});
    EXPECT_EQ(second.exit_code, 2) << second.err;
    EXPECT_NE(second.err.find("another server listens there"), std::string::npos) << second.err;
    EXPECT_EQ(server.stop(), 0) << server.err();
    EXPECT_NE(stat(path.c_str(), &st), 0);
    // Anything but a socket at the path is left alone.
    test_support::spit(path, "notes\n");
    const auto file = run({"--port", sim.path(), "serve", "--listen", "unix:" + path});
    EXPECT_EQ(file.exit_code, 2) << file.err;
    EXPECT_NE(file.err.find("something other than a socket"), std::string::npos) << file.err;
    EXPECT_EQ(test_support::slurp(path), "notes\n");
}

// The readings of the first supply, asked for as fast as one client can, over a few seconds:
// how many fresh readings reached its wire a second.
double readings_a_second(SimSupply& healthy, int port, double seconds) {
    const int fd = connect_to(port);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ask(fd, "MEAS:VOLT?"), "5.0");
    healthy.clear_log();
    const auto start = Clock::now();
    while (since(start) < seconds)
        if (ask(fd, "MEAS:VOLT?") != "5.0")
            break;
    const double took = since(start);
    close(fd);
    return count_of(wire_commands(healthy), "GETD") / took;
}

// A datagram socket as the service manager's (NOTIFY_SOCKET), and the STATUS= lines sent to it.
struct Notifications {
    int fd = -1;
    std::string path;
    explicit Notifications(const std::string& at) : path(at) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Notifications() { close(fd); }
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        char msg[4096];
        for (ssize_t n; (n = recv(fd, msg, sizeof msg - 1, 0)) > 0;) {
            msg[n] = 0;
            if (const char* st = std::strstr(msg, "STATUS=")) {
                const std::string rest = st + 7;
                out.push_back(rest.substr(0, rest.find('\n')));
            }
        }
        return out;
    }
};

// The one supply of the old command line: one line in the journal and a STATUS= for each
// change of its link, none for the first answer (it answered before anything was served).
TEST(Bench, EachChangeOfTheSupplysLinkIsOneLineAndOneStatus) {
    TempDir dir;
    SimSupply sim("--silent-after 12");
    Notifications manager(dir / "notify");
    setenv("NOTIFY_SOCKET", manager.path.c_str(), 1);
    Server server(sim, {"--name", "psu", "--interval", "0.1", "--metrics", "127.0.0.1:0"});
    unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(server.ready()) << server.err();
    ASSERT_TRUE(server.ready("psu: the supply does not answer")) << server.err();
    EXPECT_EQ(server.err().find("psu: the supply answers"), std::string::npos) << server.err();
    const auto statuses = manager.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "psu: does not answer");
    EXPECT_EQ(server.stop(), 1) << server.err();   // ENDS unanswered: it may still be under remote control
}

std::string supply_arg(const std::string& name, const std::string& port, int scpi) {
    return name + "=" + port + (scpi ? ",scpi=127.0.0.1:" + std::to_string(scpi) : "");
}

TEST(Bench, ASilentUnpluggedOrSlowSupplyNeverSlowsAnother) {
    TempDir dir;
    const double window_s = 3;
    // Four that answer: the healthy supply's figure beside its peers at their best.
    double alone = 0;
    {
        std::vector<std::unique_ptr<SimSupply>> sims;
        for (int i = 0; i < 4; ++i)
            sims.push_back(std::make_unique<SimSupply>());
        const int port = free_port();
        Server server(Server::CommandLine{{"serve", "--interval", "0", "--supply", supply_arg("a", sims[0]->path(), port),
                                           "--supply", supply_arg("b", sims[1]->path(), 0), "--supply",
                                           supply_arg("c", sims[2]->path(), 0), "--supply",
                                           supply_arg("d", sims[3]->path(), 0), "--metrics", "127.0.0.1:0"}});
        ASSERT_TRUE(server.ready("a: serving SCPI")) << server.err();
        alone = readings_a_second(*sims[0], port, window_s);
        EXPECT_EQ(server.stop(), 0) << server.err();
    }
    // The same beside a silent supply, one unplugged since the start, one whose replies come
    // 150 ms late (within the line's wait), and one pulled out while served.
    SimSupply healthy;
    SimSupply silent("--silent-after 6");
    SimSupply slow("--late 150");
    const std::string link = dir / "pulled";
    SimSupply pulled("--link " + link);
    const int port = free_port(), silent_port = free_port();
    Notifications manager(dir / "notify");
    setenv("NOTIFY_SOCKET", manager.path.c_str(), 1);
    Server server(Server::CommandLine{
        {"serve", "--interval", "0", "--supply", supply_arg("a", healthy.path(), port), "--supply",
         supply_arg("b", silent.path(), silent_port), "--supply", supply_arg("c", dir / "never", 0), "--supply",
         supply_arg("d", slow.path(), 0), "--supply", supply_arg("e", link, 0), "--metrics", "127.0.0.1:0"}});
    unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(server.ready("a: serving SCPI")) << server.err();
    ASSERT_TRUE(server.ready("e: the supply answers")) << server.err();
    pulled.sim().hang_up();
    const double beside = readings_a_second(healthy, port, window_s);
    std::printf("readings a second of the healthy supply: %.1f beside answering ones, %.1f beside broken ones\n", alone, beside);
    EXPECT_GE(beside, 0.9 * alone) << "readings a second: " << beside << " beside broken supplies, " << alone
                                   << " beside answering ones\n" << server.err();

    // The silent supply's own address answers at once from what is known.
    const int fd = connect_to(silent_port);
    ASSERT_GE(fd, 0);
    const auto asked = Clock::now();
    ask(fd, "MEAS:VOLT?");
    EXPECT_EQ(ask(fd, "MEAS:VOLT?"), "9.91E+37");
    EXPECT_LT(since(asked), 5.0);
    close(fd);

    // Each supply named in its own lines; the one never there told once.
    const std::string err = server.err();
    for (const char* said : {"b: the supply does not answer", "e: the supply is gone", "c: " })
        EXPECT_NE(err.find(said), std::string::npos) << said << "\n" << err;
    EXPECT_EQ(err.find("c: ", err.find("c: ") + 1), std::string::npos) << err;

    // The service manager's status names the ones that do not answer.
    const auto statuses = manager.statuses();
    const std::string last_status = statuses.empty() ? "" : statuses.back();
    EXPECT_NE(last_status.find("of 5 supplies answer"), std::string::npos) << last_status;
    for (const char* name : {"b does not answer", "c not found yet", "e device lost"})
        EXPECT_NE(last_status.find(name), std::string::npos) << name << " in " << last_status;

    // ENDS to each supply that answers, at the end, the slow one too; the exit status tells
    // that two may still be under remote control.
    healthy.clear_log();
    slow.clear_log();
    EXPECT_EQ(server.stop(SIGTERM), 1) << server.err();
    EXPECT_EQ(count_of(wire_commands(healthy), "ENDS"), 1);
    EXPECT_EQ(count_of(wire_commands(slow), "ENDS"), 1);
}

// The bench's file and the command line together: the file's supplies and options, the
// command line's beside them and over them.
TEST(Bench, TheFileGivesTheSuppliesAndTheCommandLineHoldsOverItsOptions) {
    TempDir dir;
    SimSupply one, two;
    const int p1 = free_port(), p2 = free_port(), metrics = free_port(), other = free_port();
    test_support::spit(dir / "bench.conf", "# the bench\n[server]\nname = rack\nmetrics = 127.0.0.1:" +
                                               std::to_string(other) + "\ninterval = 0.2   # seconds\n\n[supply one]\nport = " +
                                               one.path() + "\nscpi = 127.0.0.1:" + std::to_string(p1) + "\n");
    Server server(Server::CommandLine{{"serve", "--config", dir / "bench.conf", "--supply",
                                       supply_arg("two", two.path(), p2), "--metrics",
                                       "127.0.0.1:" + std::to_string(metrics)}});
    ASSERT_TRUE(server.ready("serving metrics")) << server.err();
    EXPECT_NE(server.err().find("127.0.0.1:" + std::to_string(metrics) + "/metrics"), std::string::npos) << server.err();
    for (int p : {p1, p2}) {
        const int fd = connect_to(p);
        ASSERT_GE(fd, 0) << p;
        EXPECT_EQ(ask(fd, "VOLT " + std::to_string(p == p1 ? 3 : 4) + ";VOLT?"), p == p1 ? "3.0" : "4.0");
        close(fd);
    }
    EXPECT_EQ(count_of(wire_commands(one), "VOLT030"), 1);
    EXPECT_EQ(count_of(wire_commands(two), "VOLT040"), 1);
    EXPECT_EQ(count_of(wire_commands(one), "VOLT040"), 0);
    const std::string body = http_get(metrics, "/metrics");
    EXPECT_NE(body.find("zulan_setpoint_voltage_volts{name=\"one\",device=\"" + one.path() + "\"} 3"), std::string::npos)
        << body;
    EXPECT_NE(body.find("zulan_setpoint_voltage_volts{name=\"two\",device=\"" + two.path() + "\"} 4"), std::string::npos)
        << body;
    EXPECT_EQ(server.stop(), 0) << server.err();
}

} // namespace
