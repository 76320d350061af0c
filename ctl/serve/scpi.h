// SPDX-License-Identifier: GPL-3.0-or-later
// The SCPI commands zulctl serve answers: a thin adapter around the core (ctl/core.h). One
// Client per connection: its unfinished input, the line being carried out, its error queue
// and its status registers. Lines are taken strictly: bounded, printable, every number of
// the one grammar (ctl/value.h) before anything reaches the supply.
#pragma once

#include <deque>
#include <string>

namespace scpi {

constexpr size_t max_line = 256;    // longer lines are refused whole (-223)
constexpr size_t max_errors = 10;   // the queue's last entry becomes -350 when it overflows

struct Client {
    std::string pending;            // bytes after the last newline
    bool overlong = false;          // dropping the rest of a line that was too long
    std::deque<int> errors;         // oldest first
    // The line being carried out, one command a turn: the commands left, the answers so far.
    std::deque<std::string> commands;
    std::string answer;
    bool answered = false;          // the line has asked something
    std::string path;               // the previous header's path, for compound messages
    // IEEE 488.2 status: the standard event status register and the two enable registers.
    int esr = 0, ese = 0, sre = 0;
};

// Queues an error (and its event bit).
void push_error(Client& c, int code);

// Adds received bytes to the client's input; returns the complete lines now available, in
// order (line ends and the CR before them removed). A too long line is dropped and -223
// queued.
void take_bytes(Client& c, const char* data, size_t n, std::deque<std::string>& lines);

// Starts carrying out one line (commands separated by ';'): a line with a byte outside
// printable ASCII is refused whole (-101).
void begin_line(Client& c, const std::string& line);
// Carries out the line's next command. true when the line is done; answer is then its
// answer with its newline, or "" when it asked nothing.
bool step(Client& c, std::string& answer);
bool busy(const Client& c);   // a line is being carried out
// The line's next command can be carried out from what the core holds, without an exchange
// with the supply: it may then be carried out while another client's exchange is under way.
bool next_at_hand(const Client& c);

// The whole line at once.
std::string execute(Client& c, const std::string& line);

// The text of an error number ("Data out of range"); "" for an unknown one.
const char* error_text(int code);

} // namespace scpi
