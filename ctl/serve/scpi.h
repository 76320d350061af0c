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
#include <vector>

namespace scpi {

// The conditions of the two SCPI status registers, from what is known of the supply.
// OPERation: the regulation of the last fresh reading (bit 8 constant voltage, bit 10
// constant current) and a running program (bit 14, SCPI's PROGram running). QUEStionable:
// no fresh reading (bits 0, 1 and 3: voltage, current and power are then unknown) and a
// supply that does not answer (bit 9: silent, its device gone, or not probed yet).
struct Conditions {
    int operation = 0, questionable = 0;
    // false while the supply answers but no reading was taken yet (the server just started):
    // the registers wait for the first reading.
    bool known = true;
};
namespace bit {
constexpr int constant_voltage = 1 << 8, constant_current = 1 << 10, program_running = 1 << 14;
constexpr int voltage = 1 << 0, current = 1 << 1, power = 1 << 3, no_answer = 1 << 9;
} // namespace bit
Conditions conditions_of(const frontend::Snapshot& s);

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
    // The status registers' conditions as of the last reading (no exchange now).
    virtual Conditions conditions() = 0;
    // A client watches the supply's state: readings are kept fresh for a while.
    virtual void readings_wanted() = 0;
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
    Conditions conditions() override;
    void readings_wanted() override { c_.interest(core::asked_age_s); }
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
    Conditions conditions() override { return conditions_of(s_); }
    void readings_wanted() override { asked_for_reading = true; }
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

// An entry of the error queue: SCPI's number, and what it was about ("voltage 30.1 is above
// the limit 30.0 V"), told after the number's text.
struct Error {
    int code = 0;
    std::string detail;
};

// A status register of SCPI's: its condition as last observed, its event register (a
// condition's rise latches; read and cleared by its query, cleared by *CLS), its enable mask.
struct Register {
    int condition = 0, event = 0, enable = 0;
    int latched = 0;   // the bits this copy latched since the line went to the supply (for_supply)
};

// A connection's own state, carried out with each of its lines (a copy goes with a line
// to the supply's thread and comes back with its answer).
struct Client {
    // oldest first; a vector, so that an empty queue is copied with each line at no cost
    std::vector<Error> errors;
    // IEEE 488.2 status: the standard event status register and the two enable registers.
    int esr = 0, ese = 0, sre = 0;
    // Each starts with no condition: what holds when the client connects latches as a rise,
    // as at an instrument's power-on.
    Register operation, questionable;
    bool looked = false;            // the conditions observed since the line went to the supply
};

// A connection's input: the bytes after its last line end.
struct Input {
    std::string pending;
    bool overlong = false;          // dropping the rest of a line that was too long
};

// The line that stands for a line refused as too long (-223), in its place among the lines.
extern const char* const too_long_line;

// Queues an error (and its event bit), with what it was about ("" for nothing more).
void push_error(Client& c, int code, const std::string& detail = "");

// The conditions now (unless not known yet): a condition that rose since the client last
// saw them latches its event bit. The loop calls it for every client with each new snapshot, so that a change
// between two of its lines is not missed; a status command calls it first.
void observe(Client& c, const Conditions& now);

// A line goes to the supply's thread with the copy for_supply gives; the loop's client goes
// on observing meanwhile. returned puts the copy back once the line is done: what the line
// did, with the events the loop latched meanwhile (those the line did not see itself).
Client for_supply(Client& here);
void returned(Client& here, Client back);

// Adds received bytes to the input; appends the complete lines now available, in order (line
// ends and the CR before them removed). A too long line is dropped: too_long_line stands in
// its place, once.
void take_bytes(Input& in, const char* data, size_t n, std::deque<std::string>& lines);

// Carries out a whole line (commands separated by ';' outside quoted strings) against the
// instrument: its answer with its newline, or "" when it asked nothing. A line with a byte
// outside printable ASCII is refused whole (-101).
std::string execute(Client& c, const std::string& line, Instrument& instrument);

// The text of an error number ("Data out of range"); "" for an unknown one.
const char* error_text(int code);
// An entry as SYSTem:ERRor? answers it: -222,"Data out of range;voltage 30.1 is above ...".
std::string error_answer(const Error& e);

} // namespace scpi
