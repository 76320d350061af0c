// SPDX-License-Identifier: GPL-3.0-or-later
// The SCPI commands zulctl serve answers: a thin adapter around a supply's core
// (ctl/serve/core.h). One Client per connection: its unfinished input, its error queue and
// its status registers. A line is carried out whole against an Instrument: the supply's
// core on its own thread, or what the loop holds of it (a snapshot) when the line needs
// nothing more. Lines are taken strictly: bounded, printable, every number of the one
// grammar (ctl/value.h) before anything reaches the supply.
#pragma once

#include "ctl/serve/core.h"

#include <deque>
#include <string>

namespace scpi {

// What a line is carried out against.
class Instrument {
public:
    virtual ~Instrument() = default;
    // A reading no older than max_age_s: false when there is none (the supply did not answer).
    virtual bool reading(double max_age_s, double& volts, double& amperes, bool& constant_current) = 0;
    // The set-point this supply confirmed, read again when it is older than max_age_s.
    virtual bool set_point(double max_age_s, double& volts, double& amperes) = 0;
    // The supply's limits as codes; false while they are not known.
    virtual bool limits(int& volt_code, int& curr_code) = 0;
    virtual bool running() = 0;
    virtual core::Outcome set_level(int type, int code) = 0;
    virtual core::Outcome recall(int memory) = 0;
    virtual core::Outcome save(int memory) = 0;
    virtual core::Outcome local() = 0;
    virtual core::Outcome remote() = 0;
    virtual core::Outcome stop_program() = 0;
};

// The core itself, on its device's thread.
class Live : public Instrument {
public:
    explicit Live(core::Core& c) : c_(c) {}
    bool reading(double max_age_s, double& volts, double& amperes, bool& constant_current) override;
    bool set_point(double max_age_s, double& volts, double& amperes) override;
    bool limits(int& volt_code, int& curr_code) override { return c_.limits(volt_code, curr_code); }
    bool running() override;
    core::Outcome set_level(int type, int code) override { return c_.set_level(type, code); }
    core::Outcome recall(int memory) override { return c_.recall(memory); }
    core::Outcome save(int memory) override { return c_.save(memory); }
    core::Outcome local() override { return c_.local(); }
    core::Outcome remote() override { return c_.remote(); }
    core::Outcome stop_program() override { return c_.stop_program(); }

private:
    core::Core& c_;
};

// What the loop holds: answers what it can from a snapshot; anything else marks the line as
// one for the supply (needs_supply), and what it answered then is thrown away.
class AtHand : public Instrument {
public:
    explicit AtHand(const frontend::Snapshot& s) : s_(s) {}
    bool reading(double max_age_s, double& volts, double& amperes, bool& constant_current) override;
    bool set_point(double max_age_s, double& volts, double& amperes) override;
    bool limits(int& volt_code, int& curr_code) override;
    bool running() override { return needs(false); }
    core::Outcome set_level(int, int) override { return needs(core::FAILED); }
    core::Outcome recall(int) override { return needs(core::FAILED); }
    core::Outcome save(int) override { return needs(core::FAILED); }
    core::Outcome local() override { return needs(core::FAILED); }
    core::Outcome remote() override { return needs(core::FAILED); }
    core::Outcome stop_program() override { return needs(core::FAILED); }
    bool needs_supply = false;
    // A question asked for a reading: the device keeps them fresh for a while.
    bool asked_for_reading = false;

private:
    template <class T>
    T needs(T value) {
        needs_supply = true;
        return value;
    }
    const frontend::Snapshot& s_;
};


constexpr size_t max_line = 256;    // longer lines are refused whole (-223)
constexpr size_t max_errors = 10;   // the queue's last entry becomes -350 when it overflows

// The error queue: at most max_errors codes, oldest first. Plain data, so that a client's
// state is copied with each of its lines at no cost.
struct Errors {
    int codes[max_errors] = {};
    size_t count = 0;
    bool empty() const { return count == 0; }
    size_t size() const { return count; }
    int front() const { return codes[0]; }
    int& back() { return codes[count - 1]; }
    void clear() { count = 0; }
    void push_back(int code) { codes[count++] = code; }
    void pop_front() {
        for (size_t i = 1; i < count; ++i)
            codes[i - 1] = codes[i];
        --count;
    }
};

// A connection's own state, carried out with each of its lines (a copy goes with a line
// to the supply's thread and comes back with its answer).
struct Client {
    Errors errors;
    // IEEE 488.2 status: the standard event status register and the two enable registers.
    int esr = 0, ese = 0, sre = 0;
};

// A connection's input: the bytes after its last line end.
struct Input {
    std::string pending;
    bool overlong = false;          // dropping the rest of a line that was too long
};

// The line that stands for a line refused as too long (-223), in its place among the lines.
extern const char* const too_long_line;

// Queues an error (and its event bit).
void push_error(Client& c, int code);

// Adds received bytes to the input; appends the complete lines now available, in order (line
// ends and the CR before them removed). A too long line is dropped: too_long_line stands in
// its place, once.
void take_bytes(Input& in, const char* data, size_t n, std::deque<std::string>& lines);

// Carries out a whole line (commands separated by ';') against the instrument: its answer
// with its newline, or "" when it asked nothing. A line with a byte outside printable ASCII
// is refused whole (-101).
std::string execute(Client& c, const std::string& line, Instrument& instrument);

// The text of an error number ("Data out of range"); "" for an unknown one.
const char* error_text(int code);

} // namespace scpi
