// SPDX-License-Identifier: GPL-3.0-or-later
// zulsim: the simulated supply as a program. It prints the pseudo-terminal's path and serves
// it until SIGINT or SIGTERM (or its own hang-up, unless it is to come back).
#include "sim/zulsim.h"

#include "platform/stdfds.h"
#include "version.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <pthread.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (!stdfds::ensure_open())
        return 1;
    std::vector<std::string> args(argv + 1, argv + argc);
    zulsim::Options o;
    std::string error;
    if (!zulsim::parse_options(args, "--", o, error)) {
        std::fprintf(stderr, "zulsim: %s; try zulsim --help\n", error.c_str());
        return 2;
    }
    if (o.help) {
        std::printf("usage: zulsim [options]\n"
                    "A simulated ZUL supply on a pseudo-terminal; prints its path and serves it\n"
                    "until SIGINT or SIGTERM.\n\nOptions:\n%s\n"
                    "Exit codes:\n"
                    "  0  ended by SIGINT, SIGTERM or SIGHUP, or by its own hang-up\n"
                    "  1  no pseudo-terminal, log file or link could be made\n"
                    "  2  a fault in the command line\n",
                    zulsim::options_help("--").c_str());
        return 0;
    }
    if (o.version) {
        std::printf("zulsim %s\n%s", ZULAN_VERSION, ZULAN_LICENCE);
        return 0;
    }
    o.keep_log = false;   // served for hours: the --log file is the log
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    zulsim::Simulator sim(o);
    if (!sim.start(error)) {
        std::fprintf(stderr, "zulsim: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", sim.path().c_str());
    std::fflush(stdout);
    if (o.hangup_after >= 0 && o.back_after < 0) {
        timespec ts{static_cast<time_t>(o.hangup_after) + 1, 0};
        sigtimedwait(&s, nullptr, &ts);
    } else if (o.hangup_after >= 0) {
        // Back after the hang-up: the new pty's path is printed too, for use without --link.
        std::string shown = sim.path();
        const timespec tick{0, 100 * 1000 * 1000};
        while (sigtimedwait(&s, nullptr, &tick) < 0) {
            const std::string now = sim.current_path();
            if (!now.empty() && now != shown) {
                shown = now;
                std::printf("%s\n", shown.c_str());
                std::fflush(stdout);
            }
        }
    } else {
        int sig = 0;
        sigwait(&s, &sig);
    }
    sim.stop();
    return 0;
}
