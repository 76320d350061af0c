// SPDX-License-Identifier: GPL-3.0-or-later
// zulsim: the supply model, the options, the line timing and the faults as a program on
// the pseudo-terminal sees them, and the zulsim program itself.
#include "sim/zulsim.h"
#include "tests/support/run_zulan.h"
#include "tests/support/sim_fixture.h"
#include "version.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using test_support::shown;
using test_support::SimSupply;
using zulsim::Options;
using zulsim::Supply;

constexpr double byte_time = 10.0 / 9600.0;

std::string replies(Supply& s, const std::string& line, double now = 0) {
    std::string out;
    for (const auto& l : s.command(line, now))
        out += l + "\r";
    return out;
}

TEST(Model, AnswersEveryQuery) {
    Options o;
    o.vmax = 320;
    o.cmax = 150;
    Supply s(o);
    const struct {
        const char* line;
        const char* reply;
    } script[] = {
        {"GMAX", "320150\r"},
        {"GEEP", "V050\rC100\r"},
        {"GETD", "0500500\r"},          // 5 V on 10 ohms: C.V., 0.50 A
        {"VOLT300", ""},
        {"GETD", "1001001\r"},          // 30 V would need 3 A: C.C. at 1.00 A, 10 V
        {"CURR150", ""},
        {"GETD", "1501501\r"},
        {"VOLT321", ""},                // above the limit: ignored
        {"CURR151", ""},
        {"VOLT1x3", ""},
        {"GEEP", "V300\rC150\r"},
        {"PROM3050100", ""},
        {"PROM4\0\0\0100", ""},         // a field that is not digits: ignored
        {"GETM0", "010100\r020100\r050100\r040100\r050100\r060100\r070100\r080100\r090100\r"},
        {"RUNM3", ""},
        {"GEEP", "V050\rC100\r"},
        {"PROP01202500130", ""},
        {"PROP9005001005", ""},         // too short: ignored
        {"GETP", "01202500130\r10000000000\r20000000000\r30000000000\r40000000000\r"
                 "50000000000\r60000000000\r70000000000\r80000000000\r90000000000\r"},
        {"SESS", ""},
        {"BOGUS", ""},
    };
    for (const auto& c : script)
        EXPECT_EQ(shown(replies(s, c.line)), shown(c.reply)) << "command " << shown(c.line);
    EXPECT_TRUE(s.remote());
    s.command("ENDS", 0);
    EXPECT_FALSE(s.remote());
    s.command("SRST", 0);
    EXPECT_EQ(s.vset(), 50);
    EXPECT_EQ(s.cset(), 100);
}

TEST(Model, RegulatesAgainstTheLoad) {
    const struct {
        double ohms;
        int vset, cset;
        const char* reading;
    } cases[] = {
        {10, 50, 100, "0500500"},   {10, 100, 100, "1001000"}, {10, 101, 100, "1001001"},
        {1, 50, 999, "0505000"},    {1, 50, 200, "0202001"},   {1000, 300, 1, "1000011"},
        {1000, 300, 5, "3000030"},  {0.01, 999, 999, "0019991"}, {1e6, 0, 0, "0000000"},
    };
    for (const auto& c : cases) {
        Options o;
        o.load_ohms = c.ohms;
        o.vmax = o.cmax = 999;
        Supply s(o);
        s.command("VOLT" + std::string(3 - std::to_string(c.vset).size(), '0') + std::to_string(c.vset), 0);
        s.command("CURR" + std::string(3 - std::to_string(c.cset).size(), '0') + std::to_string(c.cset), 0);
        EXPECT_EQ(replies(s, "GETD"), std::string(c.reading) + "\r")
            << c.ohms << " ohms, " << c.vset << "/" << c.cset;
    }
}

TEST(Model, RunsTheProgramStepByStepForItsCycles) {
    Options o;
    o.time_scale = 10;   // every step 10 times faster
    Supply s(o);
    s.command("PROP00501000010", 0);   // 10 s -> 1 s
    s.command("PROP11202000020", 0);   // 20 s -> 2 s
    s.command("PROP20000000000", 0);   // 00:00 ends the cycle
    s.command("PROP33003000100", 0);   // never reached
    s.command("RUNP2", 0);
    const struct {
        double t;
        bool running;
        int step, vset;
        const char* mode_digit;
    } at[] = {
        {0.5, true, 0, 50, "2"}, {1.5, true, 1, 120, "2"}, {2.9, true, 1, 120, "2"},
        {3.1, true, 0, 50, "2"}, {4.5, true, 1, 120, "2"}, {6.1, false, 1, 120, "0"},
    };
    for (const auto& a : at) {
        s.advance(a.t);
        EXPECT_EQ(s.running(), a.running) << "t " << a.t;
        EXPECT_EQ(s.step(), a.step) << "t " << a.t;
        EXPECT_EQ(s.vset(), a.vset) << "t " << a.t;
        EXPECT_EQ(replies(s, "GETD", a.t).substr(6, 1), a.mode_digit) << "t " << a.t;
    }
    EXPECT_EQ(s.cycles_done(), 2);

    // A count of 0 runs until STOP.
    s.command("RUNP0", 10);
    s.advance(10 + 300);
    EXPECT_TRUE(s.running());
    EXPECT_GE(s.cycles_done(), 99);
    s.command("STOP", 311);
    EXPECT_FALSE(s.running());

    // A program whose first step is 00:00 does not start.
    s.command("PROP00501000000", 400);
    s.command("RUNP1", 400);
    EXPECT_FALSE(s.running());
}

TEST(Model, GmaxIsIgnoredUntilItsNthArrival) {
    Options o;
    o.answer_from = 3;
    Supply s(o);
    EXPECT_EQ(replies(s, "GMAX"), "");
    EXPECT_EQ(replies(s, "GMAX"), "");
    EXPECT_EQ(replies(s, "GMAX"), "300250\r");
    EXPECT_EQ(replies(s, "GMAX"), "300250\r");
}

TEST(SimOptions, ParseBothForms) {
    Options o;
    std::string error;
    ASSERT_TRUE(zulsim::parse_options({"--load", "4.7", "--vmax=150", "--silent", "--late", "30",
                                       "--drop-echo", "0.5", "--noise=0.01", "--seed", "7",
                                       "--answer-from", "2", "--hangup-after", "1.5",
                                       "--time-scale", "60", "--log", "/tmp/x", "--link=/tmp/y",
                                       "--cmax", "99"},
                                      "--", o, error))
        << error;
    EXPECT_DOUBLE_EQ(o.load_ohms, 4.7);
    EXPECT_EQ(o.vmax, 150);
    EXPECT_EQ(o.cmax, 99);
    EXPECT_TRUE(o.silent);
    EXPECT_EQ(o.late_ms, 30);
    EXPECT_DOUBLE_EQ(o.drop_echo, 0.5);
    EXPECT_DOUBLE_EQ(o.noise, 0.01);
    EXPECT_EQ(o.seed, 7u);
    EXPECT_EQ(o.answer_from, 2);
    EXPECT_DOUBLE_EQ(o.hangup_after, 1.5);
    EXPECT_DOUBLE_EQ(o.time_scale, 60);
    EXPECT_EQ(o.log_path, "/tmp/x");
    EXPECT_EQ(o.link, "/tmp/y");

    // Under --sim- the other arguments are zulan's; under it every name must be known.
    Options z;
    ASSERT_TRUE(zulsim::parse_options({"--load", "5", "--sim-load", "22", "--sim-silent", "--com1",
                                       "/dev/x", "stray"},
                                      "--sim-", z, error));
    EXPECT_DOUBLE_EQ(z.load_ohms, 22);
    EXPECT_TRUE(z.silent);

    const struct {
        std::vector<std::string> args;
        const char* prefix;
        const char* error;
    } bad[] = {
        {{"--load", "0"}, "--", "--load: bad value \"0\""},
        {{"--load", "abc"}, "--", "--load: bad value \"abc\""},
        {{"--vmax", "1000"}, "--", "--vmax: bad value \"1000\""},
        {{"--drop-echo", "1.5"}, "--", "--drop-echo: bad value \"1.5\""},
        {{"--noise", "-1"}, "--", "--noise: bad value \"-1\""},
        {{"--late"}, "--", "--late needs MS"},
        {{"--late", "--silent"}, "--", "--late needs MS"},
        {{"--silent=1"}, "--", "--silent takes no value"},
        {{"--answer-from", "0"}, "--", "--answer-from: bad value \"0\""},
        {{"--time-scale", "0"}, "--", "--time-scale: bad value \"0\""},
        {{"--log="}, "--", "--log needs FILE"},
        {{"--log", ""}, "--", "--log needs FILE"},
        {{"--lod", "5"}, "--", "unknown option --lod"},
        {{"5"}, "--", "unexpected argument \"5\""},
        {{"--"}, "--", "unexpected argument \"--\""},
        {{"--sim-lod", "5"}, "--sim-", "unknown option --sim-lod"},
        {{"--sim-help"}, "--sim-", "unknown option --sim-help"},
        {{"--sim-load="}, "--sim-", "--sim-load needs OHMS"},
    };
    for (const auto& b : bad) {
        Options x;
        std::string e;
        EXPECT_FALSE(zulsim::parse_options(b.args, b.prefix, x, e)) << b.args[0];
        EXPECT_EQ(e, b.error) << b.args[0];
    }
}

// One table gives both the help and the --sim- names zulan knows.
TEST(SimOptions, TheHelpShowsEachRowOnce) {
    const std::string h = zulsim::options_help("--");
    for (const auto& r : zulsim::option_rows("--")) {
        const std::string left = "  " + r.name + (r.arg.empty() ? "" : " " + r.arg) + "  ";
        EXPECT_NE(h.find(left), std::string::npos) << left;
        EXPECT_EQ(h.find(left), h.rfind(left)) << left;
    }
    const auto sim_rows = zulsim::option_rows("--sim-");
    EXPECT_EQ(sim_rows.size() + 2, zulsim::option_rows("--").size()) << "all but --help and --version";
    for (const auto& r : sim_rows)
        EXPECT_EQ(r.name.rfind("--sim-", 0), 0u) << r.name;
}

bool within(double timeout_s, const std::function<bool()>& what) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!what()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The program's end of the line, opened as a program would.
class Line {
public:
    explicit Line(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~Line() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void send(const std::string& bytes) {
        for (char c : bytes) {
            EXPECT_EQ(write(fd_, &c, 1), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }
    // Everything that arrives until the line has been quiet for quiet_ms.
    std::string read_all(int quiet_ms = 150) {
        std::string got;
        for (;;) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, quiet_ms) <= 0 || !(p.revents & POLLIN))
                return got;
            char buf[256];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                return got;
            got.append(buf, n);
        }
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

TEST(OnPty, EchoesEveryByteOneByteTimeLaterAndPacesAllOutput) {
    SimSupply sim("--late 0");
    Line line(sim.path());
    ASSERT_TRUE(line.ok());
    line.send("GETM0\r");
    EXPECT_EQ(shown(line.read_all()), shown("GETM0\r010100\r020100\r030100\r040100\r050100\r"
                                            "060100\r070100\r080100\r090100\r"));
    std::vector<double> recv, sent;
    for (const auto& e : sim.sim().log())
        (e.sent ? sent : recv).push_back(e.time);
    ASSERT_EQ(recv.size(), 6u);
    ASSERT_EQ(sent.size(), 6u + 9 * 7);
    for (size_t k = 0; k < recv.size(); ++k)
        EXPECT_GE(sent[k] - recv[k], byte_time * 0.999) << "echo of byte " << k;
    for (size_t k = 1; k < sent.size(); ++k)
        EXPECT_GE(sent[k] - sent[k - 1], byte_time * 0.999) << "byte " << k << " sent";
}

// The program's end of the line set as a program sets it: raw, at `speed`, with `format`'s
// data bits, parity and stop bits.
void set_line(int fd, speed_t speed, tcflag_t format = CS8) {
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfmakeraw(&t);
    t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | PARODD | CSTOPB)) | format;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

// Bytes written at once cross the line one at a time: the kth reaches the supply k byte
// times after the write at the earliest, and its echo leaves after it arrived, so it is
// back no sooner than k + 1 byte times. Only lower bounds: a loaded machine is slower.
TEST(OnPty, BytesWrittenAtOnceArriveAtTheLinesPace) {
    const struct {
        const char* name;
        speed_t speed;
        tcflag_t format;
        double byte_time;   // s: start bit, data bits, parity, stop bits
    } cases[] = {
        {"9600 8N1", B9600, CS8, 10 / 9600.0},
        {"4800 8N2", B4800, CS8 | CSTOPB, 11 / 4800.0},
        {"19200 8N1", B19200, CS8, 10 / 19200.0},
    };   // a pty keeps the speed and the stop bits, but not data bits or parity (always 8N)
    constexpr size_t n = 64;
    for (const auto& c : cases) {
        SimSupply sim;
        Line line(sim.path());
        ASSERT_TRUE(line.ok());
        set_line(line.fd(), c.speed, c.format);
        const std::string bytes(n, 'A');   // no CR: only echoes come back
        const double written = sim.sim().clock();
        ASSERT_EQ(write(line.fd(), bytes.data(), n), static_cast<ssize_t>(n));
        ASSERT_TRUE(within(10, [&] { return sim.sent().size() == n; })) << c.name;
        std::vector<double> recv, sent;
        for (const auto& e : sim.sim().log())
            (e.sent ? sent : recv).push_back(e.time - written);
        ASSERT_EQ(recv.size(), n) << c.name;
        for (size_t k = 0; k < n; ++k) {
            EXPECT_GE(recv[k], (k + 1) * c.byte_time * 0.999) << c.name << ": byte " << k << " arrived";
            EXPECT_GE(sent[k], (k + 2) * c.byte_time * 0.999) << c.name << ": echo " << k << " sent";
        }
    }
}

// A program writing faster than the line is held up in the kernel, as on a real line: the
// supply takes no more than a tty buffer's worth ahead of what the line has carried.
TEST(OnPty, AFloodHoldsTheWriterUp) {
    SimSupply sim("--silent");
    Line line(sim.path());   // non-blocking: a write the line cannot take fails with EAGAIN
    ASSERT_TRUE(line.ok());
    set_line(line.fd(), B9600);
    const std::string chunk(4096, 'A');
    size_t taken = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end && taken < (16u << 20)) {
        const ssize_t k = write(line.fd(), chunk.data(), chunk.size());
        if (k > 0)
            taken += k;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The kernel's buffers, the supply's backlog and a second of the line: well under 1 MB.
    EXPECT_LT(taken, 1u << 20) << "the line took " << taken << " bytes in a second";
    EXPECT_GT(taken, 960u);
}

TEST(OnPty, FaultsAsConfigured) {
    const struct {
        const char* options;
        std::string sent;     // what the program sends, in order
        std::string expect;   // what it gets back; "*" = anything but the clean answer
    } cases[] = {
        {"", "GMAX\r", "GMAX\r300250\r"},
        {"--vmax 120 --cmax 5", "GMAX\r", "GMAX\r120005\r"},
        {"--silent", "GMAX\rGETD\r", ""},
        {"--answer-from 2", "GMAX\rGMAX\r", "GMAX\rGMAX\r300250\r"},
        {"--silent-after 1", "GMAX\rSESS\rGETD\r", "GMAX\r300250\r"},
        {"--silent-after 2", "GMAX\rSESS\rGETD\r", "GMAX\r300250\rSESS\r"},
        {"--drop-echo 1", "GETD\r", "0500500\r"},
        {"--noise 1", "GETD\r", "*"},
        {"--noise 1 --seed 2", "GETD\r", "*"},
    };
    for (const auto& c : cases) {
        SimSupply sim(c.options);
        Line line(sim.path());
        ASSERT_TRUE(line.ok());
        line.send(c.sent);
        const std::string got = line.read_all();
        if (std::string(c.expect) == "*") {
            EXPECT_EQ(got.size(), 13u) << c.options;
            EXPECT_NE(got, "GETD\r0500500\r") << c.options;
        } else {
            EXPECT_EQ(shown(got), shown(c.expect)) << c.options;
        }
        EXPECT_EQ(sim.received(), c.sent) << c.options;
    }
}

TEST(OnPty, ALateSupplyAnswersAfterTheDelay) {
    SimSupply sim("--late 120");
    Line line(sim.path());
    line.send("GETD\r");
    EXPECT_EQ(line.read_all(400), "GETD\r0500500\r");
    const auto log = sim.sim().log();
    double cr_in = -1, first_reply = -1;
    int sent = 0;
    for (const auto& e : log) {
        if (!e.sent && e.byte == '\r')
            cr_in = e.time;
        if (e.sent && ++sent == 6)
            first_reply = e.time;
    }
    EXPECT_GE(first_reply - cr_in, 0.120);
}

TEST(OnPty, HangsUpAfterTheGivenTime) {
    SimSupply sim("--hangup-after 0.3");
    Line line(sim.path());
    line.send("GMAX\r");
    EXPECT_EQ(line.read_all(), "GMAX\r300250\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(sim.sim().hung_up());
    // The line is dead: reads end (EOF or EIO), nothing more arrives.
    char c;
    EXPECT_LE(read(line.fd(), &c, 1), 0);
}

// An adapter pulled and plugged back: the link vanishes with the line and comes back on a
// new pty with a fresh line's settings; the supply itself kept its state.
TEST(OnPty, ComesBackOnTheLinkAfterTheHangUp) {
    char dir[] = "/tmp/zulsim-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/ttyUSB0";
    SimSupply sim("--link " + link + " --hangup-after 0.4 --back-after 0.6");
    {
        Line line(link);
        ASSERT_TRUE(line.ok());
        line.send("VOLT123\r");
        EXPECT_EQ(line.read_all(), "VOLT123\r");
        ASSERT_TRUE(within(10, [&] { return sim.sim().hung_up(); }));
        struct stat st{};
        EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is gone with the line";
        EXPECT_EQ(sim.sim().current_path(), "");
        EXPECT_EQ(sim.sim().line_settings(), "");
        char c;
        EXPECT_LE(read(line.fd(), &c, 1), 0);
    }
    ASSERT_TRUE(within(10, [&] { return !sim.sim().hung_up(); }));
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(target, sim.sim().current_path());
    EXPECT_EQ(sim.sim().line_settings(), "38400 8N1 cooked");
    Line line(link);
    ASSERT_TRUE(line.ok());
    termios t{};
    tcgetattr(line.fd(), &t);
    cfmakeraw(&t);
    tcsetattr(line.fd(), TCSANOW, &t);
    EXPECT_EQ(sim.sim().line_settings(), "38400 8N1 raw");
    line.send("GEEP\r");
    EXPECT_EQ(line.read_all(), "GEEP\rV123\rC100\r");
    const auto log = sim.sim().log();
    ASSERT_FALSE(log.empty());
    EXPECT_GE(log.back().time, 1.0) << "one clock across the outage";
    sim.sim().stop();
    struct stat st{};
    EXPECT_NE(lstat(link.c_str(), &st), 0);
    rmdir(dir);
}

TEST(OnPty, LogsEveryByteWithItsTimeAndMakesTheLink) {
    char dir[] = "/tmp/zulsim-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log_path = std::string(dir) + "/log", link = std::string(dir) + "/ttyZUL";
    {
        SimSupply sim("--log " + log_path + " --link " + link);
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(target, sim.path());
        Line line(link);
        line.send("SESS\r");
        EXPECT_EQ(line.read_all(), "SESS\r");
    }
    struct stat st{};
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is removed at the end";
    std::ifstream in(log_path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 10u);
    const std::regex form(R"(\d+\.\d{6} (recv|sent) [0-9A-F]{2} \S+)");
    for (const auto& l : lines)
        EXPECT_TRUE(std::regex_match(l, form)) << l;
    // Each direction in its own order; on a loaded machine an echo may come after the next
    // byte was already received, so the two directions may interleave either way.
    std::vector<std::string> recv, sent;
    std::vector<double> recv_t, sent_t;
    for (const auto& l : lines) {
        std::istringstream f(l);
        double t = 0;
        std::string dir, hex;
        f >> t >> dir >> hex;
        (dir == "recv" ? recv : sent).push_back(hex);
        (dir == "recv" ? recv_t : sent_t).push_back(t);
    }
    const std::vector<std::string> sess = {"53", "45", "53", "53", "0D"};
    EXPECT_EQ(recv, sess);
    EXPECT_EQ(sent, sess);
    EXPECT_NE(lines[0].find(" recv 53 S"), std::string::npos) << lines[0];
    EXPECT_NE(lines[9].find(" sent 0D \\r"), std::string::npos) << lines[9];
    for (size_t i = 0; i < recv_t.size() && i < sent_t.size(); ++i)
        EXPECT_GE(sent_t[i], recv_t[i] + 0.001) << "echo " << i << " came less than a byte time after its byte";
    unlink(log_path.c_str());
    rmdir(dir);
}

TEST(Program, PrintsItsPathServesAndEndsOnSigterm) {
    test_support::RunOptions o;
    o.args = {"--vmax", "123"};
    o.signal_on_output = "\n";
    o.signal_number = SIGTERM;
    o.signal_delay_s = 0.5;
    o.timeout_s = 30;
    const auto r = test_support::run_program(test_support::zulsim_binary(), o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("/dev/pts/\\d+\n"))) << r.out;

    o = {};
    o.args = {"--help"};
    const auto h = test_support::run_program(test_support::zulsim_binary(), o);
    EXPECT_EQ(h.exit_code, 0);
    EXPECT_NE(h.out.find("--hangup-after S"), std::string::npos);
    EXPECT_NE(h.out.find("--back-after S"), std::string::npos);

    o.args = {"--load", "x"};
    const auto b = test_support::run_program(test_support::zulsim_binary(), o);
    EXPECT_EQ(b.exit_code, 2);
    EXPECT_EQ(b.err, "zulsim: --load: bad value \"x\"; try zulsim --help\n");

    // A misspelt option is refused, not served with the default.
    o.args = {"--lod", "5"};
    const auto l = test_support::run_program(test_support::zulsim_binary(), o);
    EXPECT_EQ(l.exit_code, 2);
    EXPECT_EQ(l.out, "");
    EXPECT_EQ(l.err, "zulsim: unknown option --lod; try zulsim --help\n");

    o.args = {"--version"};
    const auto v = test_support::run_program(test_support::zulsim_binary(), o);
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.out, std::string("zulsim ") + ZULAN_VERSION + "\n" + ZULAN_LICENCE);
}

// zulsim as a process, its pty path read from its first line; ended on destruction.
class ZulsimProcess {
public:
    ZulsimProcess() {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            const std::string bin = test_support::zulsim_binary();
            execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        for (char c; pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n';)
            path_.push_back(c);
        close(out[0]);
    }
    ~ZulsimProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGCONT);
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    const std::string& path() const { return path_; }

private:
    pid_t pid_ = -1;
    std::string path_;
};

// A supply's bytes would already sit in the receiving UART: a simulator held up in the
// middle of a reply sends what fell due at once and ends the reply on time, not as late as
// it was held. The time of a reply left alone, in the same run, is the yardstick.
TEST(Program, HeldUpMidReplyItStillEndsTheReplyOnTime) {
    ZulsimProcess zulsim;
    ASSERT_FALSE(zulsim.path().empty());
    const std::string expect = "GETM0\r010100\r020100\r030100\r040100\r050100\r"
                               "060100\r070100\r080100\r090100\r";
    // The seconds from the command's write to the reply's last byte; the simulator is
    // stopped for hold_ms once `hold_after` bytes have come back.
    auto reply_time = [&](size_t hold_after, int hold_ms, std::string& got) {
        const int fd = open(zulsim.path().c_str(), O_RDWR | O_NOCTTY);
        EXPECT_GE(fd, 0) << zulsim.path();
        if (fd < 0)
            return -1.0;
        set_line(fd, B9600);
        got.clear();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(write(fd, "GETM0\r", 6), 6);
        bool held = false;
        auto last = start;
        while (got.size() < expect.size()) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0)
                break;
            char buf[256];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            last = std::chrono::steady_clock::now();
            got.append(buf, size_t(n));
            if (hold_ms > 0 && !held && got.size() >= hold_after) {
                held = true;
                kill(zulsim.pid(), SIGSTOP);
                std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
                kill(zulsim.pid(), SIGCONT);
            }
        }
        close(fd);
        return std::chrono::duration<double>(last - start).count();
    };
    std::string got;
    const double alone = reply_time(0, 0, got);
    EXPECT_EQ(shown(got), shown(expect));
    // Held from the third byte of the reply: the hold ends shortly before the reply would.
    constexpr int hold_ms = 60;
    const double held = reply_time(9, hold_ms, got);
    EXPECT_EQ(shown(got), shown(expect)) << "held up";
    std::printf("the reply alone in %.1f ms, held up for %d ms in %.1f ms\n", alone * 1000, hold_ms,
                held * 1000);
    EXPECT_GT(alone, expect.size() * byte_time * 0.95) << "the reply came faster than the line";
    // A simulator that paced on after the hold ends 60 ms late; half of it is the margin
    // for a loaded machine.
    EXPECT_LT(held - alone, hold_ms / 2000.0)
        << "alone " << alone * 1000 << " ms, held up for " << hold_ms << " ms: " << held * 1000 << " ms";
}

// Resident memory of a process, in kB, from /proc.
long resident_kb(const std::string& pid = "self") {
    std::ifstream in("/proc/" + pid + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Writes `bytes` bytes to the line as fast as it takes them, at the fastest speed a pty
// keeps (4 Mbit/s: 1 MB in about 2.6 s).
void flood(const std::string& path, size_t bytes) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << path;
    set_line(fd, B4000000);
    const std::string chunk(4096, 'A');
    for (size_t done = 0; done < bytes; done += chunk.size())
        ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(fd);
}

// The programs serve for hours: what the line carries must not pile up in memory, neither
// as log entries (1 MB received would be 16 MB of them) nor as bytes waiting for the line.
TEST(Program, KeepsNoLogInMemory) {
    constexpr size_t bytes = 1 << 20;
    constexpr long allowed_kb = 8 << 10;

    // zulsim, the program.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        const std::string bin = test_support::zulsim_binary();
        execl(bin.c_str(), bin.c_str(), "--silent", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string path;
    for (char c; read(out[0], &c, 1) == 1 && c != '\n';)
        path.push_back(c);
    close(out[0]);
    const std::string id = std::to_string(pid);
    const long before = resident_kb(id);
    flood(path, bytes);
    const long after = resident_kb(id);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, allowed_kb) << "zulsim grew from " << before << " to " << after << " kB";

    // The simulated supply of zulan --simulate, in this process.
    const std::string sim_path = zulsim::start_in_process({"--simulate", "--sim-silent"}, "--sim-");
    ASSERT_FALSE(sim_path.empty());
    const long self_before = resident_kb();
    flood(sim_path, bytes);
    const long self_after = resident_kb();
    EXPECT_LT(self_after - self_before, allowed_kb)
        << "zulan --simulate's supply grew from " << self_before << " to " << self_after << " kB";
}

} // namespace
