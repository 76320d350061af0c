// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/sim_fixture.h"
#include "tests/support/time_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

namespace test_support {

// Runs a simulated supply inside the test process and turns its record of the traffic into what
// tests check. Option text is split at white space, so a value cannot contain a blank. Bad options
// and a failed start are recorded as test failures, and the code carries on after them. The two
// waits poll the record until their condition holds or the scaled timeout has passed.
zulsim::Options sim_options(const std::string& command_line) {
    std::vector<std::string> args;
    std::istringstream in(command_line);
    for (std::string w; in >> w;)
        args.push_back(w);
    zulsim::Options o;
    std::string error;
    if (!zulsim::parse_options(args, "--", o, error))
        ADD_FAILURE() << "bad simulator options \"" << command_line << "\": " << error;
    return o;
}

// The bytes are taken as unsigned so that 0x80 prints as \x80 and is not sign-extended to a
// negative number.
std::string shown(const std::string& bytes) {
    std::string s;
    for (unsigned char c : bytes) {
        if (c == '\r') {
            s += "\\r";
        } else if (c >= 0x20 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            s += buf;
        }
    }
    return s;
}

SimSupply::SimSupply(const zulsim::Options& o) : sim_(o) {
    std::string error;
    if (!sim_.start(error))
        ADD_FAILURE() << "simulated supply: " << error;
}

SimSupply::~SimSupply() { sim_.stop(); }

// A command opens with its first received byte and closes with the carriage return, which sets its
// end time but is not in the text. GETD and a return give one entry, "GETD"; a lone return gives
// an entry with empty text, and an unfinished command at the end is listed too.
std::vector<Command> SimSupply::commands() const {
    std::vector<Command> out;
    bool open = false;
    for (const auto& e : sim_.log()) {
        if (e.sent)
            continue;
        if (!open) {
            out.push_back({e.time, "", e.time});
            open = true;
        }
        out.back().end = e.time;
        if (e.byte == '\r') {
            open = false;
        } else if (e.byte >= 0x20 && e.byte < 0x7F) {
            out.back().text += static_cast<char>(e.byte);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", e.byte);
            out.back().text += buf;
        }
    }
    return out;
}

bool SimSupply::wait_received(const std::string& text, double timeout_s) const {
    // With a timeout of 0 the loop does not run, and the answer is false without a look at the
    // bytes.
    const auto end = std::chrono::steady_clock::now() + limit(std::chrono::duration<double>(timeout_s));
    while (std::chrono::steady_clock::now() < end) {
        if (sim_.received().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A new log entry in either direction restarts the quiet period, which begins at the call at the
// earliest. With quiet_ms 50 and a last entry 30 ms after the call, it returns true shortly after
// 80 ms. Only the timeout is scaled, not quiet_ms.
bool SimSupply::wait_quiet(double quiet_ms, double timeout_s) const {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + limit(std::chrono::duration<double>(timeout_s));
    size_t last = sim_.log().size();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const size_t n = sim_.log().size();
        if (n != last) {
            last = n;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >
                   std::chrono::duration<double, std::milli>(quiet_ms)) {
            return true;
        }
    }
    return false;
}

} // namespace test_support
