// SPDX-License-Identifier: GPL-3.0-or-later
// zulsim: a simulated ZUL supply on a pseudo-terminal. Supply is the device model (commands
// in, reply lines out, no I/O); Simulator puts it on a pty with the line's timing, the faults
// and the log. The tests run it in-process; zulsim_main.cpp makes it a program.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct termios;

namespace zulsim {

struct Options {
    int vmax = 300;            // limit codes that GMAX reports (0.1 V, 0.01 A)
    int cmax = 250;
    double load_ohms = 10.0;   // resistive load on the output
    bool silent = false;       // neither echoes nor answers
    int silent_after = -1;     // ... once this many command lines were answered; < 0 never
    int answer_from = 1;       // GMAX is answered from its Nth arrival on
    int late_ms = 0;           // extra delay before every reply's first byte
    double drop_echo = 0;      // probability that an echo is lost
    double noise = 0;          // probability that a byte sent is replaced by a random one
    double hangup_after = -1;  // seconds after the start when the line hangs up; < 0 never
    double back_after = -1;    // seconds after a hang-up when the supply is back on a new
                               // pseudo-terminal (the link re-made); < 0 never
    double time_scale = 1;     // program steps run this many times faster than real time
    unsigned seed = 1;         // of the fault generator, so a run can be repeated
    std::string log_path;      // every byte received and sent, with its time
    std::string link;          // a symlink made to the pty's path
    // The log in memory that log(), received() and sent() read: for tests. The programs
    // (zulsim, zulan --simulate) run for hours and keep none.
    bool keep_log = true;
    bool help = false;         // the zulsim program's --help and --version
    bool version = false;
};

// One option as the help shows it: "--load" (or "--sim-load"), "OHMS" ("" for a flag), text.
struct OptionRow {
    std::string name, arg, help;
};

// Reads the options given as PREFIXname VALUE or PREFIXname=VALUE (prefix "--" for zulsim,
// "--sim-" for zulan --simulate). With "--" every argument must be one of them; with another
// prefix the arguments without it are the calling program's and left alone. false with one
// line in `error` for an unknown option, a missing, empty or bad value.
bool parse_options(const std::vector<std::string>& args, const std::string& prefix,
                   Options& out, std::string& error);
// The options under the prefix, in the help's order (--help and --version only under "--").
std::vector<OptionRow> option_rows(const std::string& prefix);
// One line per option, for --help.
std::string options_help(const std::string& prefix);

// The supply's side of the protocol. Times are in seconds on the caller's clock.
class Supply {
public:
    explicit Supply(const Options& o);

    // One command line (its bytes up to the CR, which is not included); returns the reply
    // lines, each without its CR.
    std::vector<std::string> command(const std::string& line, double now);
    // Moves a running program on to the given time.
    void advance(double now);

    bool remote() const { return remote_; }
    bool running() const { return running_; }
    int vset() const { return vset_; }
    int cset() const { return cset_; }
    int step() const { return step_; }
    int cycles_done() const { return cycles_done_; }
    int gmax_count() const { return gmax_count_; }
    // The reading: voltage and current codes and the status digit.
    void reading(int& volt, int& curr, int& mode) const;

    struct Pair {
        int volt, curr;
    };
    struct Step {
        int volt, curr, min, sec;
    };
    Pair memory[9];
    Step program[10];

private:
    void start_step(int s, double now);
    void stop_run();

    Options o_;
    bool remote_ = false;
    int vset_ = 50;      // 5.0 V
    int cset_ = 100;     // 1.00 A
    bool running_ = false;
    int cycles_ = 0;     // 0: until STOP
    int cycles_done_ = 0;
    int step_ = 0;
    double step_end_ = 0;
    int gmax_count_ = 0;
};

// One logged byte: its time since the start (s), and whether the supply sent or received it.
struct LogEntry {
    double time;
    bool sent;
    uint8_t byte;
};

class Simulator {
public:
    explicit Simulator(const Options& o);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Opens the pty and starts serving it. false with a message on failure.
    bool start(std::string& error);
    void stop();
    // The first pty's device path (the end a serial program opens).
    const std::string& path() const { return path_; }
    // The pty in use now: path() until a hang-up, then the new one once the supply is back
    // ("" while it is away).
    std::string current_path() const;

    // Pulls the plug now: the pty is closed, so the program's reads and writes fail, and
    // the link is removed, as an unplugged adapter's device node vanishes. With
    // back_after >= 0 the supply comes back that many seconds later.
    void hang_up();
    // Plugs it back now, if it is hung up: a new pty with a fresh line's settings (not raw,
    // 38400 bit/s, as the kernel makes it) and the link pointed at it. The model keeps its
    // state: only the adapter was away.
    void come_back();
    // From now on each echo is lost with probability p (as --drop-echo).
    void set_drop_echo(double p);
    // Seconds since the start, on the clock of the log.
    double clock() const;
    // The current pty's line settings as the program left them, e.g. "9600 8N1 raw" or
    // "38400 8N1 cooked"; "" while hung up.
    std::string line_settings() const;
    // The current pty's settings in full, read through the simulator's own end: no second
    // open, which a line held in exclusive mode refuses to all but root. False while hung up.
    bool line_termios(termios& t) const;

    // From now on the command line `command` (without its CR) is answered with exactly
    // these bytes (CRs included, so a line can be short, long or left open) in place of the
    // model's reply; "" answers nothing. forget_answers() goes back to the model.
    void answer(const std::string& command, const std::string& bytes);
    void forget_answers();
    // Sends bytes unasked, paced like every other output, after delay_ms.
    void inject(const std::string& bytes, int delay_ms = 0);

    // A supply that misbehaves in the ways a damaged or confused one does, for the tests;
    // hostile({}) makes it well again.
    struct Hostile {
        // A received byte found in echo_from is echoed as the byte at its place in echo_to
        // (the supply heard another byte).
        std::string echo_from, echo_to;
        // A received byte found in heard_from is heard (and echoed) as the byte at its
        // place in heard_to: the supply takes the command as that.
        std::string heard_from, heard_to;
        bool double_echo = false;    // every echo byte sent twice
        bool double_reply = false;   // every reply (its lines) sent twice
        bool lag = false;            // each reply sent after the next command instead
        // A late reply (late_ms) goes out when it is due, between the echoes of whatever
        // was sent meanwhile, instead of holding them up behind it: echoes on time.
        bool echoes_on_time = false;
        std::map<std::string, int> late_ms;   // the replies of these commands ms late
    };
    void hostile(const Hostile& h);

    std::vector<LogEntry> log() const;
    std::string received() const;   // every byte received, in order
    std::string sent() const;       // every byte sent, in order
    void clear_log();
    bool hung_up() const;

    // The model, for reading its state; lock() while you look at it.
    Supply& supply() { return supply_; }
    std::unique_lock<std::mutex> lock() const;

private:
    struct Impl;
    // The worker: one pass of the steps below after each wait, until stop().
    void run();
    // The line goes dead or comes back when due; false if it cannot come back.
    bool line_events(double now);
    void go_dead(double now);   // the pty closed, the link removed, the comeback timed
    bool plug_back();           // a new pty with a fresh line's settings, the link re-made
    // The bytes whose time on the wire has passed reach the model.
    void deliver_input(double now);
    // One byte reaches the model: logged, echoed, and at a CR the line answered.
    void arrive(uint8_t b, double now);
    void answer_line(double now);
    void echo(uint8_t b, double now);             // the echo of one byte received
    void reply(std::string bytes, double start);  // one reply's bytes, from start on
    // The next byte due goes out on the pty.
    void send_output(double now);
    // Waits until the next byte or line event is due, the program writes or stop() pokes;
    // false when the worker must end.
    bool wait(double now);
    // Reads what the program wrote, while the backlog has room, and times its arrival.
    void read_input();
    // A new pty pair in impl_; raw at 9600 bit/s, or with the kernel's defaults.
    bool open_pty(bool raw, std::string& error);
    bool make_link(std::string& error);   // o_.link pointed at the current pty
    Options o_;
    Supply supply_;
    std::string path_;
    std::unique_ptr<Impl> impl_;
};

// The --simulate hook of zulan: starts one simulator for the whole run with the --sim-
// options among args and returns its path; "" (after a line on stderr) on failure.
std::string start_in_process(const std::vector<std::string>& args, const std::string& prefix);

} // namespace zulsim
