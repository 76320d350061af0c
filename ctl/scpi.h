// The SCPI commands zulctl serve answers. One Client per connection: its unfinished input
// and its error queue. Lines are taken strictly: bounded, printable, every value checked as
// the Setting dialog checks it before it reaches the supply.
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
};

// Adds received bytes to the client's input; returns the complete lines now available, in
// order (line ends and the CR before them removed). A too long line is dropped and -223
// queued.
void take_bytes(Client& c, const char* data, size_t n, std::deque<std::string>& lines);

// Carries out one line (one or more commands separated by ';'). Returns the answer with its
// newline, or "" when nothing is asked.
std::string execute(Client& c, const std::string& line);

// The text of an error number ("Data out of range"); "" for an unknown one.
const char* error_text(int code);

} // namespace scpi
