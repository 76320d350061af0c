// SPDX-License-Identifier: GPL-3.0-or-later
// In-process dialog tests: headless graphics, the simulated supply on a pty behind Ser_Com,
// and a driver that acts like an operator at the dialogs' own status polls.
//
// Every box and dialog polls the supply from its wait loop and redraws the status window's
// voltage when the reading changed. Here that redraw is the driver: it keeps the reading
// "changed" and the countdown short, so it runs at the end of every pass of whatever wait
// loop is current (a dialog's or a box's), and there it takes the next step of the test's
// script once the program has taken everything the previous step handed it. A step makes at
// most one click, and the keys it types come after it, as a person's would: they reach the
// program once it has seen the press, so the field edit the click starts reads them.
//
// The steps go in as a script's commands do (platform/script.h): the same keys with their scan
// codes, and a click's release held until the program has read the press, so a dialog here
// sees its operator as it does under --script or in the window.
//
// Include this header once per test program: it defines Ser_Com and the status window's redraws.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ACTION.h"
#include "app/status.h"
#include "platform/display.h"
#include "platform/graphics.h"
#include "platform/input.h"
#include "platform/script.h"
#include "protocol/COMPORT.h"
#include "serial/SERIAL.h"
#include "tests/support/framebuffer.h"
#include "tests/support/ser_com.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/time_limit.h"

// The serial object, which lives in shell.cpp with the other global objects. The status
// window's redraws are the fixture's own (below, in place of app/status.cpp): the voltage's
// redraw at every fresh poll is where the next step of the script lands.
Supply PSU;   // the supply of this program: Ser_Com and the design's names are its

namespace dt {

// One command line the program sent (sim_fixture.h).
using test_support::Command;

struct Driver {
    std::deque<std::function<void()>> steps;
    int idle_polls = 0;       // polls since the last step
    int quiet = 0;            // polls in a row with no input waiting
    int volt_updates = 0;     // status-window voltage redraws asked for by the program
    int curr_updates = 0;
    bool active = false;
};
inline Driver driver;

inline std::vector<uint8_t> screen()
{
    const uint8_t* p = display::pixels();
    return std::vector<uint8_t>(p, p + display::width() * display::height());
}

// Every pixel unlike its neighbours, so that a misplaced restore shows.
inline void busy_background()
{
    for (int y = 0; y < display::height(); ++y)
        for (int x = 0; x < display::width(); ++x) putpixel(x, y, (x * 7 + y * 3 + x / 5) % 16);
}

// The next poll asks the supply again and finds the voltage changed.
inline void keep_polling()
{
    std::strcpy(NormData.volt, "zzz");
    timer_count = 1;
}

inline void at_poll()
{
    if (!driver.active) return;
    keep_polling();
    // A step waits for two quiet polls in a row, so that it never lands in the last pass of
    // a box, where the dialog under it still tests its widgets and could miss a quick click.
    if (input::pending()) {
        driver.quiet = 0;
        return;
    }
    if (++driver.quiet < 2) return;
    if (driver.steps.empty()) {
        if (++driver.idle_polls > 400) {
            std::fprintf(stderr, "dialog test: the dialog is still open after its last step\n");
            std::_Exit(3);
        }
        return;
    }
    driver.idle_polls = 0;
    driver.quiet = 0;
    auto step = std::move(driver.steps.front());
    driver.steps.pop_front();
    step();
}

// ---- what a step can do

inline void point(int x, int y) { script::move(x, y); }

inline void click(int x, int y) { script::click(x, y); }

// Keys for the field edit that the step's click starts (or that Tab moved to), or for a box
// (they wait until it reads the keyboard). Special keys in the text: \r Enter, \t Tab,
// \x1b Esc, \b Backspace; the rest is typed as the script's `text` types it.
inline void type(const std::string& text)
{
    std::string run;
    for (char c : text) {
        const char* name = c == '\r' ? "Enter" : c == '\t' ? "Tab" : c == '\x1b' ? "Esc" : c == '\b' ? "Backspace" : nullptr;
        if (!name) {
            run += c;
            continue;
        }
        script::text(run);
        run.clear();
        script::key(name);
    }
    script::text(run);
}
inline void answer(const std::string& text) { type(text); }

class DialogTest : public fb::Screen {
protected:
    std::unique_ptr<test_support::SimSupply> sim;

    void SetUp() override
    {
        fb::Screen::SetUp();
        sim = std::make_unique<test_support::SimSupply>(sim_options());
        ASSERT_EQ(test_support::open_ser_com(sim->path()), 0);
        driver = Driver{};
        point(630, 470);
        std::memset(&NormData, 0, sizeof NormData);
        VMAX = 30.0f;
        CMAX = 2.5f;
        std::strcpy(VOLTMAX, "300");
        std::strcpy(CURRMAX, "250");
        // The records a test fills count as read from the supply.
        for (auto& k : preset_known) k = KNOWN_ALL_PRESET;
        for (auto& k : step_known) k = KNOWN_ALL_STEP;
        prog_command = 0;
        edited = 0;
        setfillstyle(SOLID_FILL, 1);
        bar(0, 0, getmaxx(), getmaxy());
    }

    void TearDown() override
    {
        driver.active = false;
        Ser_Com.teardown();
        sim.reset();
        fb::Screen::TearDown();
    }

    virtual std::string sim_options() { return ""; }

    // Runs a dialog (or box) with the steps given so far; every step must have been taken.
    // A dialog stuck where no poll runs (say, in a field edit waiting for keys) ends the
    // test program after two minutes (scaled) rather than at the test's time limit.
    void run(const std::function<void()>& dialog)
    {
        driver.active = true;
        driver.idle_polls = 0;
        keep_polling();
        std::mutex m;
        std::condition_variable cv;
        bool finished = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lock(m);
            if (!cv.wait_for(lock, test_support::limit(std::chrono::seconds(120)), [&] { return finished; })) {
                std::fprintf(stderr, "dialog test: the dialog hangs (%zu steps left)\n", driver.steps.size());
                std::_Exit(4);
            }
        });
        dialog();
        {
            std::lock_guard<std::mutex> lock(m);
            finished = true;
        }
        cv.notify_one();
        watchdog.join();
        driver.active = false;
        EXPECT_TRUE(driver.steps.empty()) << driver.steps.size() << " steps were not taken";
        driver.steps.clear();
        sim->wait_quiet(30, 5);
    }

    void step(std::function<void()> s) { driver.steps.push_back(std::move(s)); }
    void step_click(int x, int y) { step([x, y] { click(x, y); }); }
    void step_edit(int x, int y, const std::string& keys)
    {
        step([x, y, keys] {
            click(x, y);
            type(keys);
        });
    }
    void step_answer(const std::string& keys) { step([keys] { answer(keys); }); }
    // Lets one poll go by: a box's last poll comes before its caller has redrawn the field.
    void step_wait() { step([] {}); }
    void step_golden(const std::string& name)
    {
        step([name] { EXPECT_TRUE(fb::matches_golden("tests/app/golden/" + name + ".png")) << name; });
    }
    void step_snapshot(std::vector<uint8_t>& into) { step([&into] { into = screen(); }); }

    // The commands the program sent, the status polls left out unless asked for.
    std::vector<Command> commands(bool with_polls = false)
    {
        std::vector<Command> out;
        for (Command& c : sim->commands())
            if (with_polls || c.text != "GETD") out.push_back(std::move(c));
        return out;
    }

    std::string command_list(bool with_polls = false)
    {
        std::string s;
        for (const Command& c : commands(with_polls)) s += (s.empty() ? "" : " ") + c.text;
        return s;
    }
};

} // namespace dt

void Update_Volt_Data()
{
    ++dt::driver.volt_updates;
    dt::at_poll();
}

void Update_Curr_Data() { ++dt::driver.curr_updates; }
void Update_Mode() {}
void Clear_Readouts() {}
