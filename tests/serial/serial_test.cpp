// SPDX-License-Identifier: GPL-3.0-or-later
// The serial class: the ring, the COM mapping, the set-up with its checks on a real
// pseudo-terminal, the echo wait, the teardown and the break handler.
#include "platform/options.h"
#include "platform/serline.h"
#include "protocol/SUPPLY.h"
#include "serial/SERIAL.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/time_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

Supply PSU;   // the window's supply: Ser_Com is its serial object

namespace {

using test_support::SimSupply;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The ring with no device: com_int is what a look at the line calls for each byte.
class Ring : public ::testing::Test {
protected:
    void SetUp() override {
        port.startbuf = 0;
        port.endbuf = 0;
        port.SError = 0;
    }
    serial port;   // not set up
};

TEST_F(Ring, EmptyYieldsTheNoDataValueAndChangesNothing) {
    port.startbuf = 517;
    port.endbuf = 517;
    char c = 'x';
    port >> c;
    EXPECT_EQ(static_cast<unsigned char>(c), 0xFF);
    EXPECT_EQ(port.startbuf.load(), 517);
    EXPECT_EQ(port.endbuf.load(), 517);
}

TEST_F(Ring, Holds1023BytesAndTheNextSetsTheOverflowFlagAndIsDropped) {
    for (int i = 0; i < 1023; ++i)
        port.com_int(static_cast<uint8_t>(i % 251));
    EXPECT_EQ(port.SError.load(), 0);
    EXPECT_EQ(port.endbuf.load(), 1023);
    port.com_int(0xAB);
    EXPECT_EQ(port.SError.load(), 1);
    EXPECT_EQ(port.endbuf.load(), 1023);
    for (int i = 0; i < 1023; ++i) {
        char c;
        port >> c;
        ASSERT_EQ(static_cast<unsigned char>(c), i % 251) << "byte " << i;
    }
    char c;
    port >> c;
    EXPECT_EQ(static_cast<unsigned char>(c), 0xFF);
    // The flag is never cleared, and the ring works on.
    port.com_int('Q');
    port >> c;
    EXPECT_EQ(c, 'Q');
    EXPECT_EQ(port.SError.load(), 1);
}

TEST_F(Ring, IndicesWrapModulo1024) {
    for (int i = 0; i < 1024; ++i) {
        port.com_int(static_cast<uint8_t>(i));
        char c;
        port >> c;
        ASSERT_EQ(static_cast<unsigned char>(c), i & 0xFF);
    }
    EXPECT_EQ(port.startbuf.load(), 0);
    EXPECT_EQ(port.endbuf.load(), 0);
    // Across the wrap with bytes outstanding.
    port.startbuf = port.endbuf = 1020;
    for (int i = 0; i < 10; ++i)
        port.com_int(static_cast<uint8_t>('a' + i));
    EXPECT_EQ(port.endbuf.load(), 6);
    std::string got;
    for (int i = 0; i < 10; ++i) {
        char c;
        port >> c;
        got += c;
    }
    EXPECT_EQ(got, "abcdefghij");
    EXPECT_EQ(port.SError.load(), 0);
}

TEST(ComMapping, OptionsThenEnvironmentThenDefaults) {
    // An option beats the environment and the environment beats the default, for each port by
    // itself; an empty variable counts as not set.
    const struct {
        std::vector<std::string> args;
        const char* env1;
        const char* env2;
        const char* com1;
        const char* com2;
    } cases[] = {
        {{}, nullptr, nullptr, "/dev/ttyS0", "/dev/ttyS1"},
        {{}, "/dev/ttyUSB0", nullptr, "/dev/ttyUSB0", "/dev/ttyS1"},
        {{}, nullptr, "/dev/ttyUSB1", "/dev/ttyS0", "/dev/ttyUSB1"},
        {{"--com1", "/dev/a"}, "/dev/ttyUSB0", nullptr, "/dev/a", "/dev/ttyS1"},
        {{"--com2=/dev/b"}, nullptr, "/dev/ttyUSB1", "/dev/ttyS0", "/dev/b"},
        {{"--com1", "/x", "--com2", "/y"}, "/e1", "/e2", "/x", "/y"},
        {{}, "", "", "/dev/ttyS0", "/dev/ttyS1"},
        {{"--com1", "tcp://10.0.0.5:4001"}, nullptr, "tcp://[::1]:7000", "tcp://10.0.0.5:4001",
         "tcp://[::1]:7000"},
    };
    for (const auto& c : cases) {
        options::set(c.args);
        // The unused variables are removed too, or a value from the last case or from the user's
        // own shell would decide the result.
        c.env1 ? setenv("ZULAN_COM1", c.env1, 1) : unsetenv("ZULAN_COM1");
        c.env2 ? setenv("ZULAN_COM2", c.env2, 1) : unsetenv("ZULAN_COM2");
        EXPECT_EQ(options::com_line(1), c.com1);
        EXPECT_EQ(options::com_line(2), c.com2);
        EXPECT_EQ(options::com_line(3), "");
        EXPECT_EQ(options::com_line(0), "");
    }
    unsetenv("ZULAN_COM1");
    unsetenv("ZULAN_COM2");
    options::set({});
}

class OnPty : public ::testing::Test {
protected:
    void SetUp() override {
        sim = std::make_unique<SimSupply>();
        serial::give_line(1, {sim->path()});
        serial::give_line(2, {sim->path()});
        serline::set_teller(&tell);
    }
    void TearDown() override {
        port.teardown();
        serial::give_line(1, {});
        serial::give_line(2, {});
        serline::set_teller(nullptr);
    }
    // The program's own name goes before what the line tells.
    static void tell(const serline::Error& e) { std::fprintf(stderr, "prog: %s\n", e.text.c_str()); }
    // The line's settings through the supply's end of it: the port holds the device in
    // exclusive mode, which refuses a second open to anyone but root.
    termios settings() const {
        termios t{};
        EXPECT_TRUE(sim->sim().line_termios(t));
        return t;
    }
    std::unique_ptr<SimSupply> sim;
    // The window's serial object, whose receive interrupt the break handler masks.
    serial& port = Ser_Com;
};

TEST_F(OnPty, SetUpOpensTheDeviceRawAt9600Bits8N1) {
    ASSERT_EQ(port.setup(1, 9600, 0, 8, 1), 0);
    EXPECT_EQ(port.status, 0);
    EXPECT_EQ(port.portbase, 0x3F8);
    const termios t = settings();
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
}

TEST_F(OnPty, LineFormatsAreCheckedAndApplied) {
    const struct {
        int speed, parity, bits, stop, status;
        speed_t baud;
        tcflag_t size, flags;   // flags among PARENB | CSTOPB
    } cases[] = {
        // A pseudo-terminal keeps the speed and the stop bits but only 8 bits and no
        // parity, so the other formats are checked here for their validation only.
        {9600, 0, 8, 1, 0, B9600, CS8, 0},
        {4800, 0, 8, 2, 0, B4800, CS8, CSTOPB},
        {19200, 0, 8, 1, 0, B19200, CS8, 0},
        {115200, 0, 8, 2, 0, B115200, CS8, CSTOPB},
        {0, 0, 8, 1, -1, 0, 0, 0},
        {9600, 0, 4, 1, -1, 0, 0, 0},
        {9600, 0, 9, 1, -1, 0, 0, 0},
        {9600, 0, 8, 0, -1, 0, 0, 0},
        {9600, 0, 8, 3, -1, 0, 0, 0},
        {9600, 1, 8, 1, -1, 0, 0, 0},
        {9600, 16, 8, 1, -1, 0, 0, 0},
        {12345, 0, 8, 1, -1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        const int status = port.setup(2, c.speed, c.parity, c.bits, c.stop);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string what = "speed " + std::to_string(c.speed) + " parity " +
                                 std::to_string(c.parity) + " bits " + std::to_string(c.bits) +
                                 " stop " + std::to_string(c.stop);
        EXPECT_EQ(status, c.status) << what;
        EXPECT_EQ(port.status, c.status) << what;
        if (c.status == 0) {
            EXPECT_EQ(port.portbase, 0x2F8);
            const termios t = settings();
            EXPECT_EQ(cfgetospeed(&t), c.baud) << what;
            EXPECT_EQ(t.c_cflag & CSIZE, c.size) << what;
            EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), c.flags) << what;
            EXPECT_EQ(err, "") << what;
        } else {
            // Not opened: nothing installed, and sends neither write nor wait.
            EXPECT_FALSE(port.line.is_open()) << what;
            EXPECT_FALSE(port.vectors_set) << what;
            sim->clear_log();
            const auto t0 = std::chrono::steady_clock::now();
            port << "GMAX\r";
            EXPECT_LT(seconds_since(t0), 0.2) << what;
            EXPECT_TRUE(sim->wait_quiet(50));
            EXPECT_EQ(sim->received(), "") << what;
        }
        port.teardown();
    }
}

TEST_F(OnPty, COM1IsServedOnIRQ4AndCOM2OnIRQ3AndTeardownClearsAll) {
    for (int p : {1, 2}) {
        ASSERT_EQ(port.setup(p, 9600, 0, 8, 1), 0);
        EXPECT_TRUE(port.vectors_set);
        EXPECT_EQ(port.uart_ier, 0x01);
        EXPECT_EQ(port.uart_mcr, 0x0B) << "DTR, RTS and OUT2";
        EXPECT_EQ(port.pic_mask & 0x18, p == 1 ? 0x08 : 0x10) << "port " << p;
        port.teardown();
        EXPECT_EQ(port.pic_mask & 0x18, 0x18);
        EXPECT_EQ(port.uart_ier, 0);
        EXPECT_EQ(port.uart_mcr, 0);
        EXPECT_FALSE(port.vectors_set);
        EXPECT_FALSE(port.line.is_open());
        EXPECT_EQ(port.status, -1);
    }
}

TEST_F(OnPty, TheEchoLandsInTheRingAndEndsTheWait) {
    ASSERT_EQ(port.setup(1, 9600, 0, 8, 1), 0);
    const auto t0 = std::chrono::steady_clock::now();
    port << "SESS\r";
    const double t = seconds_since(t0);
    // Woken by each echo: far below the 5 x 20 ms that polling in 20 ms steps would cost.
    EXPECT_LT(t, 5 * 0.4);
    std::string echo;
    for (int i = 0; i < 5; ++i) {
        // An operator >> on an empty ring would hand back 0xFF, so each echo is waited for before
        // it is read.
        ASSERT_TRUE(port.wait_input(1000));
        char c;
        port >> c;
        echo += c;
    }
    EXPECT_EQ(echo, "SESS\r");
    EXPECT_EQ(sim->received(), "SESS\r");
}

TEST_F(OnPty, WithoutAnEchoEachByteWaits400Ms) {
    sim.reset();
    sim = std::make_unique<SimSupply>("--silent");
    serial::give_line(1, {sim->path()});
    ASSERT_EQ(port.setup(1, 9600, 0, 8, 1), 0);
    const auto t0 = std::chrono::steady_clock::now();
    port << 'A' << 'B';
    const double t = seconds_since(t0);
    // Two bytes at 400 ms make 0.8 s, with 20 ms allowed for timer rounding. The upper limit is
    // wide, for a busy machine.
    EXPECT_GE(t, 0.8 - 0.02);
    EXPECT_LT(t, 4.0);
    EXPECT_TRUE(sim->wait_received("AB", 2));
}

TEST_F(OnPty, ADeviceInUseIsRefusedWithOneLine) {
    // A flock belongs to the opened file, not to the process, so a second open in this test stands
    // in for another program. O_NOCTTY keeps the terminal from becoming the test's controlling
    // one.
    const int fd = open(sim->path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(port.setup(1, 9600, 0, 8, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "prog: " + sim->path() + ": in use by another program\n");
    close(fd);
    EXPECT_EQ(port.setup(1, 9600, 0, 8, 1), 0);
    // Now we hold it.
    const int fd2 = open(sim->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // The open itself may be refused by the exclusive mode; where it succeeds, as for root, the
    // lock must still be held.
    if (fd2 >= 0) {
        EXPECT_NE(flock(fd2, LOCK_EX | LOCK_NB), 0);
        close(fd2);
    }
}

TEST_F(OnPty, TeardownPutsTheDevicesSettingsBack) {
    {
        // Settings that setup must change, 2400 baud and line mode, are left on the terminal. They
        // outlast the close because the supply keeps the pair alive.
        const int fd = open(sim->path().c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(fd, &t);
        cfsetospeed(&t, B2400);
        cfsetispeed(&t, B2400);
        t.c_lflag |= ICANON;
        tcsetattr(fd, TCSANOW, &t);
        close(fd);
    }
    ASSERT_EQ(port.setup(1, 9600, 0, 8, 1), 0);
    const termios during = settings();
    // Proves that setup did change the speed; otherwise finding 2400 afterwards would show
    // nothing.
    EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B9600));
    port.teardown();
    const termios after = settings();
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B2400));
    EXPECT_NE(after.c_lflag & ICANON, 0u);
}

TEST_F(OnPty, AMissingDeviceFailsWithOneLineNamingIt) {
    const struct {
        const char* path;
        const char* reason;
    } cases[] = {
        {"/nonexistent/ttyS9", "No such file or directory"},
        {"/dev/null", "not a serial device"},
        {"/tmp", "Is a directory"},
    };
    for (const auto& c : cases) {
        serial::give_line(2, {c.path});
        testing::internal::CaptureStderr();
        EXPECT_EQ(port.setup(2, 9600, 0, 8, 1), -1) << c.path;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("prog: ") + c.path + ": " + c.reason + "\n");
        EXPECT_EQ(port.portbase, 0);
        const auto t0 = std::chrono::steady_clock::now();
        port << "GMAX\r";
        EXPECT_LT(seconds_since(t0), 0.2);
    }
}

TEST_F(OnPty, AHungUpLineNeitherBlocksNorWaits) {
    sim.reset();
    sim = std::make_unique<SimSupply>("--hangup-after 0.2");
    serial::give_line(1, {sim->path()});
    ASSERT_EQ(port.setup(1, 9600, 0, 8, 1), 0);
    testing::internal::CaptureStderr();
    port << 'A';
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    port.line.receive();   // the program's next look at the line meets the hang-up
    // A pty's number is the next terminal's: it is not looked for again.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "prog: " + sim->path() + ": device lost (hang-up)\n");
    ASSERT_TRUE(sim->sim().hung_up());
    port.startbuf.store(port.endbuf.load());   // the echo of A
    const auto t0 = std::chrono::steady_clock::now();
    port << "GETD\r";
    EXPECT_LT(seconds_since(t0), 0.2) << "a send on a lost device returns at once";
    EXPECT_EQ(port.wait_input(1000), 0);
    EXPECT_LT(seconds_since(t0), 0.4);
    port.teardown();
    EXPECT_FALSE(port.line.is_open());
    EXPECT_FALSE(port.line.is_lost());
}

bool wait_until(const std::function<bool()>& what, double timeout_s) {
    const auto t0 = std::chrono::steady_clock::now();
    while (!what()) {
        if (seconds_since(t0) > test_support::limit(timeout_s))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Each asks after a look at the line, as the program's next exchange would make.
bool device_lost(serial& port) {
    port.line.receive();
    return port.line.is_lost();
}
bool device_open(serial& port) {
    port.line.receive();
    return port.line.is_open();
}

// An adapter pulled and plugged back on the same path: the loss is noticed and told, the
// lock freed meanwhile, and the same path opened again with the lock and the settings.
TEST_F(OnPty, ALostDeviceIsOpenedAgainOnTheSamePath) {
    char dir[] = "/tmp/zulan-unplug-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/ttyUSB0";
    sim.reset();
    sim = std::make_unique<SimSupply>("--link " + link);
    serial::give_line(1, {link});
    ASSERT_EQ(port.setup(1, 9600, 0, 8, 1), 0);
    port << "GMAX\r";
    ASSERT_TRUE(sim->wait_quiet());
    EXPECT_EQ(port.wait_input(0), 1);
    for (char c; port.wait_input(0);)   // all that came: the echo and the reply
        port >> c;

    testing::internal::CaptureStderr();
    sim->sim().hang_up();
    const bool lost = wait_until([this] { return device_lost(port); }, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));   // a few reopen attempts
    const std::string said_lost = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(lost);
    EXPECT_EQ(said_lost, "prog: " + link + ": device lost (hang-up); it is opened again when it is back\n");
    EXPECT_FALSE(port.line.is_open());
    const auto t0 = std::chrono::steady_clock::now();
    port << "GETD\r";
    EXPECT_LT(seconds_since(t0), 0.2);

    testing::internal::CaptureStderr();
    sim->sim().come_back();
    const bool back = wait_until([this] { return device_open(port); }, 5);
    const std::string said_back = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(back) << "not opened again within 5 s";
    EXPECT_EQ(said_back, "prog: " + link + ": device back\n");
    EXPECT_FALSE(port.line.is_lost());
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(target, sim->sim().current_path());
    EXPECT_EQ(sim->sim().line_settings(), "9600 8N1 raw");
    {
        // Root passes the exclusive-open refusal, so the lock is what must hold it.
        const int other = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (other >= 0) {
            EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "the reopened device is not locked";
            close(other);
        }
    }
    port << "GMAX\r";
    ASSERT_TRUE(sim->wait_received("GMAX\r"));
    ASSERT_TRUE(sim->wait_quiet());
    std::string got;
    for (char c; port.wait_input(0);) {
        port >> c;
        got.push_back(c);
    }
    EXPECT_EQ(test_support::shown(got), "GMAX\\r300250\\r");

    port.teardown();
    const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "still locked after the teardown";
    close(fd);
    EXPECT_EQ(sim->sim().line_settings(), "38400 8N1 cooked") << "the new line's own settings back";
    sim.reset();
    rmdir(dir);
}

// Bytes no one looks for stay in the device, waking no one; the next look takes every one of
// them, in order, however many reads that takes.
TEST_F(OnPty, ALookTakesEveryByteThatHasArrived) {
    ASSERT_EQ(port.setup(1, 9600, 0, 8, 1), 0);
    std::string sent;
    for (int i = 0; i < 700; ++i)
        sent.push_back(static_cast<char>('0' + i % 43));
    const uint16_t end = port.endbuf.load();
    sim->sim().inject(sent);
    ASSERT_TRUE(sim->wait_quiet());
    EXPECT_EQ(port.endbuf.load(), end) << "taken before a look";
    EXPECT_EQ(port.wait_input(0), 1);
    std::string got;
    while (port.startbuf.load() != port.endbuf.load()) {
        char c;
        port >> c;
        got.push_back(c);
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(port.SError.load(), 0);
}

TEST_F(OnPty, TheBreakHandlerStopsReceiving) {
    ASSERT_EQ(port.setup(1, 9600, 0, 8, 1), 0);
    EXPECT_EQ(c_break(), 0);
    EXPECT_EQ(port.pic_mask & 0x18, 0x18);
    EXPECT_EQ(port.uart_ier, 0);
    const uint16_t end = port.endbuf.load();
    sim->sim().inject("unasked");
    EXPECT_TRUE(sim->wait_quiet());
    EXPECT_EQ(port.wait_input(0), 0);   // a look at the line takes nothing
    EXPECT_EQ(port.endbuf.load(), end);
}

} // namespace
