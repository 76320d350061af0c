// SPDX-License-Identifier: GPL-3.0-or-later
// bench_idle: an idle polling loop like the main loop's for 10 s (CPU share and average pass
// time), a literal busy loop for comparison, and the time to draw and present a full screen.
// Window display when DISPLAY is set (make bench runs it under Xvfb), else headless.
#include "bench/quick.h"
#include "gui/general.h"
#include "gui/mouse.h"
#include "gui/screen.h"
#include "platform/display.h"
#include "platform/graphics.h"
#include "platform/options.h"
#include "platform/runtime.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using steady = std::chrono::steady_clock;

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : bench::full_or_quick(10.0, 1.0);
    options::set({std::getenv("DISPLAY") ? "--display=window" : "--display=headless"});
    Screen screen;
    const auto o0 = steady::now();
    screen.VGA_480_16();
    if (!display::is_open())
        return 1;
    const double opened = std::chrono::duration<double, std::milli>(steady::now() - o0).count();
    screen.fill(1);
    the_mouse.init();
    the_mouse.arm();
    std::printf("display: %s, graphics mode on in %.1f ms\n", display::backend(), opened);

    // The main loop's shape: keyboard, the mouse as the menu bar reads it, a countdown.
    long passes = 0;
    int timer_count = 760, polls = 0;
    const double c0 = cpu_seconds();
    const auto t0 = steady::now();
    while (steady::now() - t0 < std::chrono::duration<double>(seconds)) {
        if (kbhit())
            getch();
        altkey();
        the_mouse.LBP();
        if (--timer_count <= 0) {
            timer_count = 760;
            ++polls;
        }
        pass_pause();
        ++passes;
    }
    const double wall = std::chrono::duration<double>(steady::now() - t0).count();
    const double cpu = cpu_seconds() - c0;
    std::printf("idle loop: %.1f s, %ld passes, average pass %.1f us, CPU %.2f %% of a core, "
                "countdown of 760 every %.3f s\n",
                wall, passes, wall / passes * 1e6, cpu / wall * 100.0, wall / (polls ? polls : 1));

    // A literal busy loop for comparison.
    const double b0 = cpu_seconds();
    const auto bt = steady::now();
    volatile long spin = 0;
    while (steady::now() - bt < std::chrono::seconds(1))
        spin = spin + 1;
    const double bwall = std::chrono::duration<double>(steady::now() - bt).count();
    std::printf("busy loop: CPU %.1f %% of a core\n", (cpu_seconds() - b0) / bwall * 100.0);

    // Full screen drawn and presented: every pixel changes every frame, the worst case.
    auto full_screens = [] {
        const int frames = 200;
        const auto f0 = steady::now();
        for (int i = 0; i < frames; ++i) {
            setfillstyle(SOLID_FILL, i % 16);
            bar(0, 0, getmaxx(), getmaxy());
            display::poll(true);
        }
        return std::chrono::duration<double>(steady::now() - f0).count() / frames;
    };
    // One option line changed, as when a menu's highlight moves.
    auto one_line = [] {
        const int frames = 200;
        const auto f0 = steady::now();
        for (int i = 0; i < frames; ++i) {
            setfillstyle(SOLID_FILL, i % 16);
            bar(100, 100, 200, 111);
            display::poll(true);
        }
        return std::chrono::duration<double>(steady::now() - f0).count() / frames;
    };
    std::printf("full screen drawn and presented: %.3f ms (the default scale)\n",
                full_screens() * 1e3);
    std::printf("one 12-row band drawn and presented: %.3f ms (the default scale)\n",
                one_line() * 1e3);
    if (std::strcmp(display::backend(), "window") == 0) {
        for (const char* scale : {"--scale=1", "--scale=2"}) {
            the_mouse.unarm();
            closegraph();
            options::set({"--display=window", scale});
            screen.VGA_480_16();
            if (!display::is_open())
                return 1;
            the_mouse.init();
            the_mouse.arm();
            std::printf("full screen drawn and presented: %.3f ms (%s)\n", full_screens() * 1e3,
                        scale);
        }
    }
    the_mouse.unarm();
    closegraph();
    return 0;
}
