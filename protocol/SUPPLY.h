// SPDX-License-Identifier: GPL-3.0-or-later
// One supply on one serial line: the line and its ring (the serial object), the records of
// what this supply told (reading, set-points, limits, memories, program) with whether each
// came from this supply since it came (back) or from the operator, and the exchange: every
// command of the supply as a member named after its command word. A program holds one per
// supply: the window one (PSU, whose records the design's names refer to), zulctl one, the
// server one per line, each used by one thread at a time.
//
// Each command builds its bytes, sends them with the echo wait, waits the command's fixed
// time, drains every line that has arrived and, when the drain has the command's shape (line
// 0 the echo of the bytes sent, then exactly its reply lines, each of the right length, form
// and range), stores their fields in the records. Any other drain leaves every record as it
// was. Each returns the exchange's result (also in last_exchange).
#pragma once

#include "protocol/DEVICE.h"
#include "serial/SERIAL.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Results of an exchange.
enum : int16_t {
    EXCHANGE_OK = 0,
    EXCHANGE_NO_ECHO = 1,     // no echo came (or, to an absent supply, the first byte had
                              // none and the rest was not sent), or a command without reply
                              // lines missed one of its echoes
    EXCHANGE_BAD_ECHO = 2,    // line 0 differs from the bytes sent: the supply heard others
    EXCHANGE_BAD_REPLY = 3,   // the reply lines are missing, too many, or of the wrong form
    EXCHANGE_NOT_SENT = 4,    // the record holds no value the command may carry: nothing sent
    EXCHANGE_RETURNED = 5,    // within a sequence the supply turned out to have come back (it
                              // may be another one): it was probed and read again, and
                              // nothing of the sequence was sent to it
};
// A result in words for a message, e.g. "the echo differed from the bytes sent".
const char* exchange_failure(int16_t result);

// How long the drain waits for the rest of a line whose CR has not come yet, or for a reply
// line the command still expects, in ms; after that the partial line is dropped and the
// exchange has failed.
constexpr unsigned LINE_WAIT_MS = 200;
// Bounds of every drain, whatever keeps arriving (a noisy line, a wrong baud rate, another
// device on the cable): it ends DRAIN_LIMIT_MS after it started, or after the lines the
// command expects (its echo included) and EXTRA_LINES more. What is left stays in the ring
// for the next exchange, which throws it away before it sends (up to 200 ms, until the line
// is quiet for 30 ms), as a failed exchange does at its end. So each command ends within one
// echo wait per byte, its fixed wait, DRAIN_LIMIT_MS and twice that time (plus GEEP's 20 ms
// after each of its lines).
constexpr unsigned DRAIN_LIMIT_MS = 300;
constexpr int EXTRA_LINES = 4;
// ENDS and STOP go out whole to a supply known absent (already, or from a lost echo within
// them): each of their echoes is waited for at most this long.
constexpr unsigned WAY_OUT_ECHO_MS = 40;
// A question whose echo came but not one byte of its reply is owed that reply: the lines that
// arrive later are taken as it, never as a later question's (a question whose lines paid an
// older one's fails, and owes its own). What is owed is given up when two questions in a
// row each had their reply in their own time and nothing else came (the owed reply was
// lost, not late), or once no question has gone unanswered for this long: a reply later
// than that is beyond what the line can tell apart.
constexpr unsigned OWED_REPLY_MS = 3000;
// After a reply that did not come, a reply counts again only when it was complete at the end
// of its command's fixed wait and the line then stayed quiet this long: two byte times
// beyond the longest reply line (12 bytes at 9600 bit/s).
constexpr unsigned QUIET_AFTER_MS = 15;

// What a supply that comes back (it answers the probe again after a loss) is given first,
// before the command that found it.
struct Welcome {
    // As at start-up: GETD, GETM0, GETP, GEEP, then SESS. The memories and steps the
    // operator gave stay; the rest is read again (the window).
    bool read_all = false;
    // The set-point (GEEP), after SESS when sess is set (the server).
    bool set_point = false;
    // Remote control again: SESS.
    bool sess = true;
};

class Supply {
public:
    // A supply on a serial object not yet set up.
    Supply() = default;
    // The window's: its serial object asks "Select the COM port? (1,2) - " and opens the
    // port answered.
    Supply(int com, int speed, int parity, int bits, int stop) : port(com, speed, parity, bits, stop) {}
    Supply(const Supply&) = delete;
    Supply& operator=(const Supply&) = delete;

    // The line and its ring.
    serial port;

    // What this supply told, every quantity as ASCII digits with an implied decimal point
    // (DEVICE.h). The limits come from the probe (GMAX): codes, and the same in volts and
    // amperes. SVOLT and SCURR are the stored setting (GEEP, or what was last sent).
    NormRec NormData{};
    ProgRec ProgData{};
    PreSetRec PreSetData{};
    char VOLTMAX[4] = {};
    char CURRMAX[4] = {};
    float VMAX = 0;
    float CMAX = 0;
    char SVOLT[20] = {};
    char SCURR[20] = {};
    // Which fields are known: from a good reply or from the operator (KNOWN_ bits per preset
    // and step); given: which of them the operator gave (a dialog, a program file), so they
    // stay the operator's when the supply comes back.
    uint8_t preset_known[9] = {};
    uint8_t step_known[10] = {};
    uint8_t preset_given[9] = {};
    uint8_t step_given[10] = {};
    // GETD replies taken into NormData: a caller tells a fresh reading from one kept.
    uint32_t readings_taken = 0;
    // When this supply last confirmed each record (steady clock, seconds); 0 while it is
    // unknown (never told, or told by a supply that has since gone).
    double reading_at = 0, set_point_at = 0, limits_at = 0;
    // The result of the last exchange.
    int16_t last_exchange = EXCHANGE_OK;
    // How many times the supply came back after a loss: each is a new supply.
    uint32_t supply_returns = 0;

    // The commands.
    int16_t SESS();     // remote control on
    int16_t ENDS();     // remote control off; whole even to an absent supply
    int16_t STOP();     // stops a running program; sent again (three times in all) while
                        // its echo differs; whole even to an absent supply
    int16_t SRST();     // supply reset (waits 13 s)
    int16_t VOLT();     // sends NormData.volt as the voltage set-point; nothing above VOLTMAX
    int16_t CURR();     // sends NormData.curr as the current set-point; nothing above CURRMAX
    int16_t GETD();     // reading and mode (0-3, at most 110 % of the limits) -> NormData
    int16_t GMAX();     // limits -> VOLTMAX, CURRMAX, VMAX, CMAX; 0 usable limits, 1 otherwise
    int16_t GEEP();     // stored setting (lines V and C, within the limits) -> SVOLT, SCURR
    int16_t GETM0();    // the nine presets -> PreSetData, all known; a failure marks all unread
    int16_t PROM(int i);    // stores preset i (0-8); nothing unless two codes within the limits
    int16_t RUNM(int i);    // makes memory PreSetData.loc[i] the supply's setting
    int16_t GETP();     // the ten steps -> ProgData, all known; a failure marks all unread
    int16_t PROP(int i);    // stores program step i (0-9); nothing unless ten digits within the limits
    int16_t RUNP(char c);   // runs the stored program for c ('0'-'9') cycles; '0' until STOP

    // A command left half sent (the program must end from inside an exchange: a lost
    // display, a second signal) is finished at once: its remaining bytes and its CR, without
    // waiting for their echoes, and what the supply answers to it is thrown away, so that
    // the STOP or ENDS after it is a command of its own ("GEENDS" never reaches the supply).
    void end_cut_command();
    // A command is on the line without its CR.
    bool mid_command() const { return port.mid_command(); }

    // A supply that stops answering (not one echo of a command came back, or the device was
    // lost) is absent until it answers the probe again: from then on every exchange gives up
    // at its first byte without an echo (nobody is listening; each further byte would wait
    // 400 ms more) and sends a CR after it, and every command but ENDS and STOP first probes
    // the supply as at start-up (GMAX up to three times, no further once one finds nobody,
    // nothing printed). When it answers it is a new supply: what the old one told is unknown
    // (the reading, the set-point, the memories and steps the operator did not give), its
    // limits replace the old ones, it gets the welcome (SESS unless said otherwise),
    // supply_returns counts one more, and then the command is sent; while it does not, the
    // command is not sent (EXCHANGE_NO_ECHO). A supply that is there gets every byte of a
    // command, a lost echo or not. VOLT, CURR, PROM and PROP check their values after that
    // probe, against the new limits.
    bool supply_absent() const { return absent_; }
    void set_welcome(const Welcome& w) { welcome_ = w; }
    // For a program that need not carry on through lost echoes (zulctl, the server): an
    // exchange whose first byte gets no echo ends there (with a CR after it), and the supply
    // counts as absent; a query to a supply fallen silent then fails after one echo wait,
    // not one a byte. The window keeps sending every byte (false, the default).
    void give_up_at_first_lost_echo(bool on) { first_lost_ends_ = on; }
    // For a program not bound by the design's fixed waits (zulctl, the server): a command's
    // fixed wait ends once its echo and its reply lines have arrived and the line has then
    // stayed quiet for a few byte times (a doubled or longer reply goes on at once and is
    // seen whole, to be refused). The supply's own pacing, the echo of every byte, is kept;
    // a reply that does not come still gets the whole wait. The window keeps its waits.
    void end_waits_at_reply(bool on) { early_end_ = on; }
    // The program must end soon (a second signal): ENDS and STOP wait for each echo as for
    // an absent supply, at most WAY_OUT_ECHO_MS.
    void hurry_way_out(bool on) { hurry_ = on; }

    // A sequence of commands that belongs together (Pre-set's stores, a program download):
    // a command within it that finds the supply come back probes it and gives it the
    // welcome, and then is not sent (EXCHANGE_RETURNED): what the operator decided for the
    // old supply does not go to the new one.
    void begin_sequence() { in_sequence_ = true; }
    void end_sequence() { in_sequence_ = false; }

    // A look at the line: whether the device is gone now (a hang-up noticed, a lost device
    // opened again when it is back).
    bool device_lost();
    // The set-point and the limits as this supply confirmed them; false while unknown.
    bool set_point_known() const { return set_point_at > 0; }
    bool limits_known() const { return limits_at > 0; }

private:
    struct Command {
        const char* bytes;
        int size;
        unsigned wait_ms;
        int capacity;            // the reply-line buffer, CR included: a longer line is damaged
        int replies;             // reply lines after the echo
        bool (Supply::*take)(const std::vector<std::string>& lines);
        unsigned after_line_ms = 0;
        bool probes_first = true;   // a returning supply gets the probe before this command
        unsigned wait_s = 0;        // a wait in whole seconds in place of wait_ms (SRST)
        bool way_out = false;       // ENDS, STOP: every byte, even to an absent supply
        bool owes = true;           // a missing reply is owed (not the probe's: a supply
                                    // that is not ready yet answers a later one)
    };
    struct Sent {
        bool heard = false;
        bool every_echo = true;
        std::string echo;
        uint16_t mark = 0;          // endbuf before the first byte
        int length = 0;             // the bytes sent, the CR included
    };
    struct Drained {
        std::vector<std::string> lines;
        std::vector<bool> too_long, nul;
        bool complete = true;
        bool bytes_after_echo = false;   // anything at all came after the echo line
        bool in_time = false;            // the whole reply was there at the drain's start
    };

    int16_t run(const Command& c);
    int16_t take_reply(const Command& c, const Drained& d);
    Sent send_command(const Command& c);
    void fixed_wait(const Command& c, const Sent& s);
    void after_line_wait(unsigned ms);
    Drained drain(int capacity, int lines, unsigned after_line_ms);
    void discard_arriving(bool wait_first);
    int16_t plain(const char* word, unsigned wait_ms, bool probes_first = true, bool way_out = false);
    int16_t set_point(const char* word, const char* record, const char* limit, unsigned wait_ms);
    int16_t ready_result();
    int16_t reprobe();
    int16_t probe_once();
    void take_limits();
    void came_back();
    void welcome();
    void note_losses();
    int pay(int lines);
    void expire_owed();
    bool quiet_after();

    bool take_getd(const std::vector<std::string>& l);
    bool take_gmax(const std::vector<std::string>& l);
    bool take_geep(const std::vector<std::string>& l);
    bool take_getm0(const std::vector<std::string>& l);
    bool take_getp(const std::vector<std::string>& l);
    bool within_limits(const char* code, int n, const char* limit) const;

    bool absent_ = false;
    bool first_lost_ends_ = false;
    bool early_end_ = false;
    bool in_sequence_ = false;
    bool hurry_ = false;
    bool welcoming_ = false;       // the welcome's commands are under way
    bool refill_only_ = false;     // GETM0 and GETP fill only what the operator did not give
    bool recovering_ = false;      // a reply did not come: the next counts only when quiet after
    uint32_t seen_losses_ = 0;     // the line's losses when last looked at
    Welcome welcome_{};
    // Reply lines owed to earlier questions, and when they are given up.
    int owed_lines_ = 0;
    std::chrono::steady_clock::time_point owed_until_{};
    int in_step_ = 0;              // questions in a row with their own reply while one is owed
    int discarded_ = 0;            // bytes thrown away before the command under way was sent
    // The probe's work strings.
    char max_volt_[8] = {};
    char max_curr_[8] = {};
    // The command on the line, for end_cut_command: its bytes and how many went out.
    char cut_[16] = {};
    int cut_size_ = 0, cut_sent_ = 0;
    // The early end of the fixed waits: the reply was complete, then quiet.
    bool settled_ = false;
    uint16_t settled_at_ = 0;
};

// The window's supply, defined by its main module: the design's names (NormData, SVOLT,
// Ser_Com, GETD() ...) are its records and commands.
extern Supply PSU;
