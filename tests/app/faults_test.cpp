// SPDX-License-Identifier: GPL-3.0-or-later
// Supply faults end to end: the zulan binary against a simulated supply that goes silent in
// the middle of a session, one that answers late, one whose bytes are hit by noise and one
// that loses echoes. In every case the program keeps running, the Remote menu still opens,
// Esc still ends it with ENDS and exit code 0, and the status window shows only readings that
// reached the program as digits of a reply line: never a byte of noise, never a stale half.
//
// The line runs through a relay in this test (zulan on COM2 -> relay -> simulated supply), so
// that the supply can be made silent or slow while the program runs, and so that the test
// knows every byte the program was handed.
#include "tests/support/e2e.h"
#include "tests/support/framebuffer.h"

#include "gui/gstring.h"
#include "protocol/DEVICE.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A serial line between the program and the simulated supply that the test can spoil.
// Pass: every byte goes through at once. Silent: the supply's bytes are lost (what the
// program sends still reaches the supply, so its log shows the commands). Late: the
// supply's bytes arrive `late_ms` later than it sent them.
class Relay {
public:
    enum Mode { Pass, Silent, Late };

    explicit Relay(const std::string& supply_path) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        char name[128] = {};
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, name, sizeof name) != 0) {
            ADD_FAILURE() << "relay: no pseudo-terminal";
            return;
        }
        path_ = name;
        // Held open, so the line stays up between the program's opens, and raw from the start.
        slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        supply_ = open(supply_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (slave_ < 0 || supply_ < 0 || pipe(wake_) != 0) {
            ADD_FAILURE() << "relay: cannot open the line to the supply";
            return;
        }
        for (int fd : {slave_, supply_}) {
            termios t{};
            tcgetattr(fd, &t);
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
        worker_ = std::thread([this] { run(); });
    }
    ~Relay() {
        if (worker_.joinable()) {
            stop_ = true;
            const char c = 1;
            ssize_t ignored = write(wake_[1], &c, 1);
            (void)ignored;
            worker_.join();
        }
        for (int fd : {master_, slave_, supply_, wake_[0], wake_[1]})
            if (fd >= 0)
                close(fd);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    const std::string& path() const { return path_; }
    void set(Mode m, int late_ms = 0) {
        std::lock_guard<std::mutex> l(m_);
        mode_ = m;
        late_ms_ = late_ms;
    }
    // Every byte the program was handed, in order.
    std::string delivered() const {
        std::lock_guard<std::mutex> l(m_);
        return delivered_;
    }

private:
    struct Due {
        Clock::time_point at;
        char byte;
    };

    void run() {
        for (;;) {
            int timeout_ms = 50;
            {
                std::lock_guard<std::mutex> l(m_);
                const auto now = Clock::now();
                while (!queue_.empty() && queue_.front().at <= now) {
                    if (write(master_, &queue_.front().byte, 1) == 1)
                        delivered_ += queue_.front().byte;
                    queue_.pop_front();
                }
                if (!queue_.empty())
                    timeout_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      queue_.front().at - now).count()) + 1;
            }
            pollfd p[3] = {{master_, POLLIN, 0}, {supply_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(p, 3, timeout_ms) < 0 && errno != EINTR)
                return;
            if (stop_)
                return;
            char buf[256];
            if (p[0].revents & POLLIN) {
                const ssize_t n = read(master_, buf, sizeof buf);
                for (ssize_t i = 0; i < n; ++i)
                    while (write(supply_, buf + i, 1) < 0 && errno == EAGAIN)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else if (p[0].revents & (POLLHUP | POLLERR)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));   // program not there
            }
            if (p[1].revents & POLLIN) {
                const ssize_t n = read(supply_, buf, sizeof buf);
                std::lock_guard<std::mutex> l(m_);
                const auto at = Clock::now() + std::chrono::milliseconds(mode_ == Late ? late_ms_ : 0);
                for (ssize_t i = 0; i < n && mode_ != Silent; ++i)
                    queue_.push_back({at, buf[i]});
            }
        }
    }

    int master_ = -1, slave_ = -1, supply_ = -1;
    int wake_[2] = {-1, -1};
    std::string path_;
    std::thread worker_;
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    Mode mode_ = Pass;
    int late_ms_ = 0;
    std::deque<Due> queue_;
    std::string delivered_;
};

// The status window's read-outs: the field's top-left corner and add_del_dot's type.
struct Readout {
    const char* name;
    int y;
    int type;
};
constexpr Readout volt_readout = {"voltage", 65, 0};
constexpr Readout curr_readout = {"current", 90, 1};
constexpr int readout_x0 = 573, readout_x1 = 611;

// Which pixels of a read-out's area are red (the text), as the field draws a 3-digit code.
std::vector<bool> red_mask_of_code(const std::string& code, const Readout& r) {
    fb::start();
    Gstring field;
    field.init(575, r.y, 4, 0, 0);
    field.setincolors(4, 7);
    char buf[6] = {};
    std::memcpy(buf, code.data(), std::min<size_t>(code.size(), 3));
    add_del_dot(buf, r.type);
    field.preset(buf);
    field.show();
    std::vector<bool> mask;
    for (int y = r.y - 7; y <= r.y + 6; ++y)
        for (int x = readout_x0; x <= readout_x1; ++x)
            mask.push_back(fb::at(x, y) == 4);
    fb::stop();
    return mask;
}

std::vector<bool> red_mask_of_picture(const e2e::Picture& p, const Readout& r) {
    std::vector<bool> mask;
    for (int y = r.y - 7; y <= r.y + 6; ++y)
        for (int x = readout_x0; x <= readout_x1; ++x)
            mask.push_back(p.at(x, y) == 4);
    return mask;
}

// The readings the program may show after being handed `bytes`: every run of six digits in
// them gives a voltage code (its first three) and a current code (the next three); an empty
// field stands for no reading yet.
struct Reported {
    std::set<std::string> volt = {""}, curr = {""};
};
Reported reported_in(const std::string& bytes) {
    Reported r;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (size_t i = 0; i + 6 <= bytes.size(); ++i) {
        bool all = true;
        for (size_t k = i; k < i + 6 && all; ++k)
            all = digit(bytes[k]);
        if (all) {
            r.volt.insert(bytes.substr(i, 3));
            r.curr.insert(bytes.substr(i + 3, 3));
        }
    }
    return r;
}

// The code among `codes` that the read-out shows in the snapshot; "?" when none fits.
std::string shown_code(const e2e::Picture& p, const Readout& r, const std::set<std::string>& codes) {
    const auto seen = red_mask_of_picture(p, r);
    for (const auto& c : codes)
        if (red_mask_of_code(c, r) == seen)
            return c;
    return "?";
}

// Lines the program was handed that hold seven characters or more but something other than
// a digit among the first six: a status line with noise in a field.
std::vector<std::string> spoilt_lines(const std::string& bytes) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\r')
            continue;
        const std::string line = bytes.substr(start, i - start);
        start = i + 1;
        if (line.size() < 7)
            continue;
        for (size_t k = 0; k < 6; ++k)
            if (line[k] < '0' || line[k] > '9') {
                out.push_back(line);
                break;
            }
    }
    return out;
}

// Read-outs that show something other than a reading the program was handed, one line each.
std::vector<std::string> unreported_readings(const e2e::Session& s, const std::vector<std::string>& snaps,
                                             const std::string& delivered) {
    const Reported rep = reported_in(delivered);
    std::vector<std::string> bad;
    for (const auto& name : snaps) {
        e2e::Picture p;
        if (!p.load(s.path(name))) {
            bad.push_back(name + ": no snapshot");
            continue;
        }
        if (shown_code(p, volt_readout, rep.volt) == "?")
            bad.push_back(name + ": the voltage read-out");
        if (shown_code(p, curr_readout, rep.curr) == "?")
            bad.push_back(name + ": the current read-out");
    }
    return bad;
}

std::string listed(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v)
        s += "\n  " + test_support::shown(x);
    return s;
}

// Every snapshot named shows, in both read-outs, a reading the program was handed.
void expect_only_reported_readings(const e2e::Session& s, const std::vector<std::string>& snaps,
                                   const std::string& delivered) {
    const auto bad = unreported_readings(s, snaps, delivered);
    EXPECT_TRUE(bad.empty()) << "shown, but never sent as digits:" << listed(bad)
                             << "\nspoilt lines handed to the program:" << listed(spoilt_lines(delivered));
}

// The end of every fault run: the menu opened from the keyboard (snapshot menu.png), closed
// with Esc, and Esc at the main menu ended the program in order.
const char* const menu_then_leave = "alt r\nsnapshot menu.png\nkey Esc\nkey Esc\n";

void expect_menu_and_orderly_end(const e2e::Session& s, const e2e::Outcome& r) {
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    EXPECT_EQ(r.result.signal, 0);
    ASSERT_FALSE(r.commands.empty());
    EXPECT_EQ(r.commands.back().text, "ENDS") << "the supply was left under remote control";
    e2e::Picture menu;
    ASSERT_TRUE(menu.load(s.path("menu.png"))) << "the menu could not be opened";
    // The open Remote menu: its white rows below the bar.
    EXPECT_GT(menu.count(15, 2, 30, 60, 90), 500) << "the Remote menu is not open";
}

std::vector<std::string> snapshot_names(const std::string& stem, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i)
        v.push_back(stem + std::to_string(i) + ".png");
    return v;
}

std::string snapshots_apart(const std::vector<std::string>& names, int ms) {
    std::string s;
    for (const auto& n : names)
        s += "wait " + std::to_string(ms) + "\nsnapshot " + n + "\n";
    return s;
}

e2e::Scenario through(const Relay& relay, std::string script) {
    e2e::Scenario sc;
    sc.script = std::move(script);
    sc.args = {"--com2", relay.path()};
    sc.input = "2\n";
    return sc;
}

// The supply stops answering (no echo, no reply) while the program runs and comes back
// later: the read-outs are emptied once its polls have failed for a second (the first poll
// without an echo waits out all five, about 2 s; the snapshot comes long after), the menu
// works, and after it returns (probed first) the window follows it again.
TEST(Faults, SupplyGoesSilentMidSessionAndComesBack) {
    e2e::Session s;
    Relay relay(s.supply().path());
    auto sc = through(relay, "snapshot before.png\n"
                             "wait 6000\nsnapshot silent.png\n" +
                                 std::string("alt r\nsnapshot menu.png\nkey Esc\n") +
                                 "snapshot silent_after_menu.png\n"
                                 "wait 4000\nsnapshot back.png\n"
                                 "key Esc\n");
    sc.during = [&relay](e2e::Session& ss) {
        if (!ss.wait_for_file("before.png"))
            return;
        relay.set(Relay::Silent);
        if (!ss.wait_for_file("silent_after_menu.png", 120))
            return;
        ss.panel("VOLT080");   // 8.0 V into 10 ohms: 0.80 A
        relay.set(Relay::Pass);
    };
    const auto r = s.run(sc);
    expect_menu_and_orderly_end(s, r);
    const Reported rep = reported_in(relay.delivered());
    const struct {
        const char* name;
        const char* shown;
    } snaps[] = {{"before.png", "050"}, {"silent.png", ""}, {"silent_after_menu.png", ""}};
    for (const auto& snap : snaps) {
        e2e::Picture p;
        ASSERT_TRUE(p.load(s.path(snap.name))) << snap.name;
        EXPECT_EQ(shown_code(p, volt_readout, rep.volt), snap.shown) << snap.name;
        EXPECT_EQ(shown_code(p, curr_readout, rep.curr), snap.shown) << snap.name;
    }
    e2e::Picture back;
    ASSERT_TRUE(back.load(s.path("back.png")));
    EXPECT_EQ(shown_code(back, volt_readout, rep.volt), "080") << "the window did not follow again";
    EXPECT_EQ(shown_code(back, curr_readout, rep.curr), "080");
    // While silent the program still sent its polls: it did not hang.
    EXPECT_GE(r.count("GETD"), 3);
}

// Every byte of the supply arrives later than the program's fixed waits allow, so each
// reply is drained by the next exchange as its first line: the read-outs keep what they
// had and never take the echo or another command's reply as a reading.
TEST(Faults, SupplyAnswersLate) {
    const int lates_ms[] = {30, 120, 350};
    for (int late : lates_ms) {
        SCOPED_TRACE("late by " + std::to_string(late) + " ms");
        e2e::Session s;
        Relay relay(s.supply().path());
        const auto snaps = snapshot_names("late", 4);
        auto sc = through(relay, "snapshot before.png\n" + snapshots_apart(snaps, 1500) +
                                     menu_then_leave);
        sc.during = [&relay, late](e2e::Session& ss) {
            if (ss.wait_for_file("before.png"))
                relay.set(Relay::Late, late);
        };
        const auto r = s.run(sc);
        expect_menu_and_orderly_end(s, r);
        auto all = snaps;
        all.push_back("before.png");
        expect_only_reported_readings(s, all, relay.delivered());
    }
}

// Echoes lost on the way: every lost one costs the program its echo wait, but it carries on
// and shows only readings it was handed. Each case is repeatable from its seed.
TEST(Faults, LostEchoes) {
    for (const char* options : {"--drop-echo 0.2 --seed 5", "--drop-echo 0.6 --seed 11"}) {
        SCOPED_TRACE(std::string("zulsim ") + options);
        e2e::Session s(options);
        Relay relay(s.supply().path());
        const auto snaps = snapshot_names("fault", 6);
        const auto r = s.run(through(relay, snapshots_apart(snaps, 1000) + menu_then_leave));
        expect_menu_and_orderly_end(s, r);
        expect_only_reported_readings(s, snaps, relay.delivered());
    }
}

// Noise on the supply's output: some bytes of echoes and replies are replaced by random ones.
// The program carries on; a reading may only come from digits it was handed.
TEST(Faults, NoiseOnTheLine) {
    for (const char* options : {"--noise 0.02 --seed 3", "--noise 0.10 --seed 7"}) {
        SCOPED_TRACE(std::string("zulsim ") + options);
        e2e::Session s(options);
        Relay relay(s.supply().path());
        const auto snaps = snapshot_names("fault", 6);
        const auto r = s.run(through(relay, snapshots_apart(snaps, 1000) + menu_then_leave));
        ASSERT_EQ(r.out().find("Connection Error!"), std::string::npos)
            << "the probe gave up under this seed's noise; pick another seed";
        expect_menu_and_orderly_end(s, r);
        const auto bad = unreported_readings(s, snaps, relay.delivered());
        EXPECT_TRUE(bad.empty()) << "shown, but never sent as digits:" << listed(bad)
                                 << "\n damaged lines handed over:" << listed(spoilt_lines(relay.delivered()));
    }
}

} // namespace
