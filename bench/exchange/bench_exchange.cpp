// SPDX-License-Identifier: GPL-3.0-or-later
// Times each exchange against the simulated supply and sets it beside its floor on a 9600
// bit/s line and the DOS program's figure (bytes sent x 20 ms + the fixed waits). The floor
// follows the exchange's order: every byte sent goes out and its echo comes back (2 byte
// times), then the reply arrives during the fixed wait (the larger of the two), then the
// waits after the reply's lines. A ratio below 1 means the simulated line is faster than a
// real one. Target: 1 <= ratio <= 1.15.
#include "bench/quick.h"
#include "protocol/COMPORT.h"
#include "serial/SERIAL.h"
#include "sim/zulsim.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

Supply PSU;   // the supply of this program: Ser_Com and the design's names are its

namespace {

constexpr double byte_ms = 10.0 / 9600.0 * 1000.0;

struct Row {
    const char* name;
    int repeats;
    int sent;          // bytes sent per run
    int reply;         // reply bytes after the echo, per run
    double wait_ms;    // fixed waits per run while the reply arrives
    double after_ms;   // fixed waits per run after the reply's lines
    std::function<void()> run;
};

double mean_ms(const Row& r) {
    r.run();   // once to settle
    const int repeats = bench::full_or_quick(r.repeats, 1);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i)
        r.run();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(t1 - t0).count() / repeats;
}

} // namespace

int main() {
    zulsim::Options o;
    zulsim::Simulator sim(o);
    std::string error;
    if (!sim.start(error)) {
        std::fprintf(stderr, "bench_exchange: %s\n", error.c_str());
        return 1;
    }
    // COM1 leads to the simulator's pty, as zulan's command line would give it.
    serial::give_line(1, {sim.path()});
    if (Ser_Com.setup(1, 9600, 0, 8, 1) != 0) {
        std::fprintf(stderr, "bench_exchange: %s\n", Ser_Com.error().text.c_str());
        return 1;
    }
    std::strcpy(PreSetData.loc, "123456789");
    for (int i = 0; i < 9; ++i) {
        std::strcpy(PreSetData.volt[i], "050");
        std::strcpy(PreSetData.curr[i], "100");
    }
    for (int i = 0; i < 10; ++i) {
        std::strcpy(ProgData.volt[i], "120");
        std::strcpy(ProgData.curr[i], "100");
        std::strcpy(ProgData.min[i], "00");
        std::strcpy(ProgData.sec[i], "05");
    }
    std::FILE* quiet = std::fopen("/dev/null", "w");
    const Row rows[] = {
        {"GETD", 40, 5, 8, 20, 0, [] { GETD(); }},
        {"GMAX", 40, 5, 7, 20, 0,
         [quiet] {
             std::FILE* keep = stdout;
             stdout = quiet;   // the probe's '/' is for a console, not this table
             GMAX();
             stdout = keep;
         }},
        {"GEEP", 20, 5, 10, 50, 3 * 20, [] { GEEP(); }},
        {"GETM0", 20, 6, 9 * 7, 100, 0, [] { GETM0(); }},
        {"GETP", 10, 5, 10 * 12, 200, 0, [] { GETP(); }},
        // Several commands: none has a reply, so their floors simply add up.
        {"PROM(0..8)", 3, 9 * 12, 0, 9 * 50, 0,
         [] {
             for (int i = 0; i < 9; ++i)
                 PROM(i);
         }},
        {"PROP(0..9)+RUNP", 3, 10 * 16 + 6, 0, 10 * 50 + 13, 0,
         [] {
             for (int i = 0; i < 10; ++i)
                 PROP(i);
             RUNP('1');
         }},
    };
    std::printf("%-16s %11s %11s %7s %11s\n", "exchange", "measured ms", "limit ms", "ratio",
                "DOS ms");
    bool all_within = true;
    for (const auto& r : rows) {
        const double measured = mean_ms(r);
        const double limit =
            r.sent * 2 * byte_ms + std::max(r.reply * byte_ms, r.wait_ms) + r.after_ms;
        const double dos = r.sent * 20.0 + r.wait_ms + r.after_ms;
        const double ratio = measured / limit;
        all_within &= ratio >= 1.0 && ratio <= 1.15;
        std::printf("%-16s %11.1f %11.1f %7.2f %11.0f\n", r.name, measured, limit, ratio, dos);
    }
    STOP();
    std::printf("every ratio within 1 to 1.15: %s\n", all_within ? "yes" : "NO");
    Ser_Com.teardown();
    sim.stop();
    std::fclose(quiet);
    return 0;
}
