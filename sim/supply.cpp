// SPDX-License-Identifier: GPL-3.0-or-later
// The supply model: set-points, a resistive load with C.V./C.C. regulation, nine memories,
// a ten-step program and its run.
#include "sim/zulsim.h"

#include <cmath>
#include <cstdio>

namespace zulsim {
namespace {

// n digits at line[at], or -1 when any is not a digit or the line is too short.
int digits(const std::string& line, size_t at, size_t n) {
    // This one length check covers every read in the loop. Callers may thus parse all fields of a
    // short line first and test for -1 afterwards.
    if (line.size() < at + n)
        return -1;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return -1;
        v = v * 10 + (line[i] - '0');
    }
    return v;
}

std::string format(const char* f, int a, int b = 0, int c = 0, int d = 0, int e = 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, f, a, b, c, d, e);
    return buf;
}

} // namespace

Supply::Supply(const Options& o) : o_(o) {
    // Memory 1 starts at 1.0 V and memory 9 at 9.0 V, all with 1.00 A. The program starts with
    // zero times, so RUNP does nothing until step 0 is given one.
    for (int i = 0; i < 9; ++i)
        memory[i] = {(i + 1) * 10, 100};
    for (auto& s : program)
        s = {0, 0, 0, 0};
}

// Tries constant voltage first and falls back to constant current if the load would draw more than
// the limit. With 10 ohms and 1.00 A, 5.0 V draws 0.5 A and reads 50, 50, mode 0; 20.0 V would
// draw 2 A, so it reads 100, 100, mode 1. A running program adds 2 to the mode.
void Supply::reading(int& volt, int& curr, int& mode) const {
    const double v = vset_ / 10.0, limit = cset_ / 100.0;
    const double r = o_.load_ohms > 0 ? o_.load_ohms : 1e9;
    double vo, io;
    if (v / r <= limit) {
        mode = 0;
        vo = v;
        io = v / r;
    } else {
        mode = 1;
        io = limit;
        vo = limit * r;
    }
    volt = static_cast<int>(std::lround(vo * 10));
    curr = static_cast<int>(std::lround(io * 100));
    if (volt > 999)
        volt = 999;
    if (curr > 999)
        curr = 999;
    if (running_)
        mode += 2;
}

// Copies the step's set-points, so a PROP sent during the step takes effect only when that step
// next starts. A step of 1 min 30 s at time scale 60 lasts 1.5 s.
void Supply::start_step(int s, double now) {
    step_ = s;
    vset_ = program[s].volt;
    cset_ = program[s].curr;
    step_end_ = now + (program[s].min * 60 + program[s].sec) / o_.time_scale;
}

void Supply::stop_run() { running_ = false; }

// Catches up on all steps that ended since the last command. Each new step starts at the previous
// one's end, not at now, so late calls cause no drift: with steps of 10 s and 5 s, a command at 12
// s finds step 1 ending at 15 s.
void Supply::advance(double now) {
    while (running_ && now >= step_end_) {
        const int next = step_ + 1;
        // The bound is tested first, which keeps program[10] from being read. A step of zero
        // length marks the end of a shorter program.
        const bool cycle_ends = next >= 10 || (program[next].min == 0 && program[next].sec == 0);
        if (!cycle_ends) {
            start_step(next, step_end_);
            continue;
        }
        ++cycles_done_;
        if (cycles_ != 0 && cycles_done_ >= cycles_) {
            stop_run();
            break;
        }
        start_step(0, step_end_);
    }
}

std::vector<std::string> Supply::command(const std::string& line, double now) {
    // Must come first, so that the command sees and changes the state as it is at its own time.
    advance(now);
    std::vector<std::string> out;
    const std::string word = line.substr(0, 4);
    if (line == "GMAX") {
        // Counted before the test: with answer_from 3, the first two arrivals get no reply.
        ++gmax_count_;
        if (gmax_count_ >= o_.answer_from)
            out.push_back(format("%03d%03d", o_.vmax, o_.cmax));
    } else if (word == "GETD") {
        int v, c, m;
        reading(v, c, m);
        out.push_back(format("%03d%03d%d", v, c, m));
    } else if (line == "GEEP") {
        out.push_back(format("V%03d", vset_));
        out.push_back(format("C%03d", cset_));
    } else if (word == "VOLT") {
        const int v = digits(line, 4, 3);
        // A malformed or too high value leaves the set-point alone and, like a good one, gives no
        // reply.
        if (v >= 0 && v <= o_.vmax)
            vset_ = v;
    } else if (word == "CURR") {
        const int c = digits(line, 4, 3);
        if (c >= 0 && c <= o_.cmax)
            cset_ = c;
    } else if (line == "SESS") {
        remote_ = true;
    } else if (line == "ENDS") {
        remote_ = false;
    } else if (line == "STOP") {
        stop_run();
    } else if (line == "SRST") {
        stop_run();
        vset_ = 50;
        cset_ = 100;
    } else if (line == "GETM0") {
        for (const auto& m : memory)
            out.push_back(format("%03d%03d", m.volt, m.curr));
    } else if (word == "PROM") {
        // Location digits 1 to 9 map to indexes 0 to 8: "PROM3120050" stores 12.0 V and 0.50 A in
        // memory[2]. Testing loc >= 1 refuses both 0 and a failed parse.
        const int loc = digits(line, 4, 1), v = digits(line, 5, 3), c = digits(line, 8, 3);
        if (loc >= 1 && v >= 0 && c >= 0)
            memory[loc - 1] = {v, c};
    } else if (word == "RUNM") {
        const int loc = digits(line, 4, 1);
        if (loc >= 1) {
            vset_ = memory[loc - 1].volt;
            cset_ = memory[loc - 1].curr;
        }
    } else if (line == "GETP") {
        for (int s = 0; s < 10; ++s)
            out.push_back(format("%d%03d%03d%02d%02d", s, program[s].volt, program[s].curr,
                                 program[s].min, program[s].sec));
    } else if (word == "PROP") {
        // The same field layout as a GETP row: "PROP01200500130" sets step 0 to 12.0 V, 0.50 A, 1
        // min 30 s.
        const int s = digits(line, 4, 1), v = digits(line, 5, 3), c = digits(line, 8, 3),
                  mi = digits(line, 11, 2), se = digits(line, 13, 2);
        if (s >= 0 && v >= 0 && c >= 0 && mi >= 0 && se >= 0 && se <= 59)
            program[s] = {v, c, mi, se};
    } else if (word == "RUNP") {
        const int n = digits(line, 4, 1);
        // A count of 0 repeats until stopped. RUNP during a run starts over at step 0 with a fresh
        // count.
        if (n >= 0 && (program[0].min != 0 || program[0].sec != 0)) {
            running_ = true;
            cycles_ = n;
            cycles_done_ = 0;
            start_step(0, now);
        }
    }
    return out;
}

} // namespace zulsim
