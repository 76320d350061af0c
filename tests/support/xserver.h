// SPDX-License-Identifier: GPL-3.0-or-later
// A private X server (Xvfb) for tests of the real window, and xdotool on it.
#pragma once

#include "tests/support/shown_on_failure.h"
#include "tests/support/time_limit.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace test_support {

// A private X server, so that windows of tests running beside this one cannot take the
// keyboard focus away. Xvfb picks a free display number itself (-displayfd), so servers of
// tests running side by side never collide. Stopped (by its process id) when the test ends.
class PrivateXServer {
public:
    PrivateXServer() {
        const std::string stem = (std::filesystem::temp_directory_path() /
                                  ("zulan-xvfb-" + std::to_string(getpid()) + "-" +
                                   std::to_string(reinterpret_cast<uintptr_t>(this))))
                                     .string();
        const std::string pidfile = stem + ".pid", dispfile = stem + ".display";
        const std::string cmd = "Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>" +
                                dispfile + " >/dev/null 2>" + err_.path() + " & echo $! > " + pidfile;
        if (std::system(cmd.c_str()) != 0)
            return;
        std::ifstream(pidfile) >> pid_;
        std::filesystem::remove(pidfile);
        const auto give_up = std::chrono::steady_clock::now() + limit(std::chrono::seconds(20));
        while (display_.empty() && std::chrono::steady_clock::now() < give_up) {
            std::string line;
            std::ifstream in(dispfile);
            if (std::getline(in, line) && !in.eof() && !line.empty())
                display_ = ":" + line;   // a whole line: the server is ready
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::filesystem::remove(dispfile);
    }
    ~PrivateXServer() {
        if (pid_ > 0)
            kill(pid_, SIGTERM);
    }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    bool ready() const { return pid_ > 0 && !display_.empty(); }
    const std::string& display() const { return display_; }

    // Runs xdotool with these arguments on this server; true when it succeeded.
    bool xdotool(const std::string& args) const {
        const std::string cmd = "DISPLAY=" + display_ + " timeout " + seconds(30) + " xdotool " + args +
                                " >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }

    // The first line xdotool prints with these arguments; "" when it fails or prints nothing.
    std::string xdotool_output(const std::string& args) const {
        const std::string cmd =
            "DISPLAY=" + display_ + " timeout " + seconds(30) + " xdotool " + args + " 2>/dev/null";
        std::string out;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[256];
            if (std::fgets(buf, sizeof buf, p))
                out = buf;
            pclose(p);
        }
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }

private:
    // A limit for timeout(1).
    static std::string seconds(double s) { return std::to_string(limit(s)); }

    StderrFile err_{"Xvfb (the test's X server)"};   // shown when the test fails
    std::string display_;
    int pid_ = 0;
};

inline bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace test_support
