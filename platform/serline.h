// SPDX-License-Identifier: GPL-3.0-or-later
// The serial line beneath the serial class, whatever carries it: a tty device, the
// in-process simulated supply, or a raw TCP connection to a network serial server. The
// program says where each COM port leads (an Endpoint); the one factory here picks the kind.
// A Port is one line in use, lost and found again: each serial object owns one, so several
// supplies can live in one process, each used by one thread at a time. The UART's receive
// interrupt is done when the program looks at the line (receive, the waits): received bytes
// wait in the line until then, so a byte that no one looks for wakes no one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace serline {

// A failure as a value: what went wrong (code) and one line for the operator (text, which
// names the line: "/dev/ttyUSB0: Permission denied"). The program prints it with its own
// name. code NONE means no failure.
enum Code {
    NONE = 0,
    NOT_FOUND,      // no such device, host or simulated supply
    NO_PERMISSION,  // the user may not open it
    IN_USE,         // another program holds it
    NOT_SERIAL,     // the path is no tty
    REFUSED,        // the network serial server refused or did not answer the connection
    SETTING,        // a speed or line format the line cannot take
    FAILED,         // any other system error
    LOST,           // the line went away after it was opened (a notice, not a failure to open)
    BACK,           // ... and is back (a notice)
};

struct Error {
    Code code = NONE;
    std::string text;
    explicit operator bool() const { return code != NONE; }
};

// Where a COM port leads: a tty path ("/dev/ttyUSB0"), "tcp://HOST:PORT" (the raw mode of a
// network serial server), or, with simulator set, the in-process simulated supply, which the
// starter starts on the first open and whose pseudo-terminal's path it returns ("" after
// saying why on stderr when it cannot).
struct Endpoint {
    std::string where;
    std::string (*simulator)() = nullptr;
};

// One kind of line. open() takes it (for a tty: O_NOCTTY, an exclusive lock, raw mode, no
// flow control); reopen() takes it again after it was lost, with the settings it had, and
// fails quietly while it is away. descriptor() is what a wait polls for received bytes (-1
// while closed or lost); read() returns the bytes read, 0 when none are there, -1 when the
// line is gone (a read error or a hang-up).
class Line {
public:
    virtual ~Line() = default;
    virtual const std::string& name() const = 0;   // as the operator gave it
    virtual Error open() = 0;
    virtual bool reopen() = 0;
    // Whether a lost line is looked for again: not a /dev/pts/N path, whose number goes to
    // the next terminal made.
    virtual bool comes_back() const = 0;
    virtual Error set_speed(long bits_per_second) = 0;
    // parity: 0 none, 8 odd, 24 even.
    virtual Error set_format(int bits, int parity, int stop) = 0;
    // 0 when set, 1 when the line has no modem lines (a pseudo-terminal, a TCP line), -1 when
    // it is not open.
    virtual int set_modem_lines(bool dtr, bool rts) = 0;
    virtual int descriptor() const = 0;
    virtual long read(uint8_t* buffer, size_t size) = 0;
    // One byte at once: 0 when it went out, -1 otherwise, without waiting for long.
    virtual int write_byte(uint8_t byte) = 0;
    // Frees what was lost: the descriptor is closed, the lock given up.
    virtual void drop() = 0;
    // Puts the settings it had before open back, and closes it. Safe when not open.
    virtual void close() = 0;
};

// The factory: the kind the Endpoint names, not yet opened.
std::unique_ptr<Line> make(const Endpoint& at);

// Where failures and the lost and back notices go: the program prints them with its name
// ("zulctl: /dev/ttyUSB0: device lost (hang-up)"). Until one is given they go to stderr as
// they are.
void set_teller(void (*tell)(const Error&));

class Port;

// What waits while a port is used: for received bytes (an echo, the rest of a reply) and for
// fixed times (a command's wait). The default waits on the line alone and sleeps; a program
// with a window gives one that also keeps the window served. A wait never calls back into
// the program: it looks at the line, and at what its owner serves.
class Waiter {
public:
    virtual ~Waiter() = default;
    // Until done() holds, at most max_milliseconds, taking bytes from the port as they come
    // (Port::receive); at once when done() already holds or the port is lost. done() must be
    // cheap; it is tested after every look.
    virtual void wait_received(Port& port, const std::function<bool()>& done, unsigned max_milliseconds) = 0;
    // A fixed wait.
    virtual void delay(unsigned milliseconds) = 0;
};
// The wait of a program without a window: on the line alone, and cut short once
// cut_waits() was called.
Waiter& line_alone();

// Every wait of line_alone ends at once from now on, and so does every one under way (a
// program that must end now: a second Ctrl-C). Safe from any thread and from a signal's
// watcher.
void cut_waits();
bool waits_cut();
// The waits take their time again (the program, its command finished, ends in an orderly way).
void restore_waits();

// The program ends: a line still being opened (a name being looked up, a connection being
// made) gives up at once, and so does every open from now on. For good; safe from any thread
// and from a signal's watcher. The event is readable from then on.
void cut_opens();
bool opens_cut();
int opens_cut_event();

// The receive interrupt's target: on_byte(context, byte) for every byte received.
using OnByte = void (*)(void* context, uint8_t byte);

class Port {
public:
    Port() = default;
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    ~Port();

    // Opens the line the Endpoint names (closing the one open before). The failure, if any,
    // is also told once.
    Error open(const Endpoint& at);
    bool is_open() const;    // false while closed, and while the line is lost
    // The line went away after it was opened (a USB adapter pulled, a connection closed): a
    // look at the line met a read error or a hang-up, dropped it (freeing its lock) and told
    // so. Until it is back, writes fail at once and every wait for received bytes ends at
    // once; a look at the line takes it again, at most every 250 ms, silently until it opens
    // (not a /dev/pts/N path). Then it is told back, and receiving goes on.
    bool is_lost() const;
    // How many times the line was lost since it was opened: whoever owns the supply on it
    // counts a change as a supply that may be another one.
    uint32_t losses() const { return losses_; }
    // The name of the line ("" when none was opened): a tty's path, the simulated supply's
    // pseudo-terminal, tcp://HOST:PORT.
    std::string name() const;

    // Line settings applied to the open line. A failure is told, and returned.
    Error set_speed(long bits_per_second);
    Error set_format(int bits, int parity, int stop);
    // DTR and RTS, remembered for a reopen: 0 set, 1 the line has none, -1 not open.
    int set_modem_lines(bool dtr, bool rts);

    // From start_receiver until stop_receiver, every look at the line calls on_byte once for
    // every byte received since the last look, in order. Bytes that arrive while it is off
    // stay in the line. on_byte must not block.
    void start_receiver(OnByte on_byte, void* context);
    void stop_receiver();
    bool receiving() const { return on_byte_ != nullptr; }

    // A look at the line: hands what has arrived to the receiver, notices a lost line, and
    // looks for a lost one when 250 ms have passed since the last try. One system call while
    // it is open.
    void receive();
    // What a wait polls for received bytes: -1 while closed or lost.
    int descriptor() const;
    // The line met a hang-up or an error condition (poll's POLLHUP, POLLERR): it is lost.
    void hung_up();

    // Writes one byte at once: 0 when it went out, -1 otherwise (not open, lost, hang-up).
    int write_byte(uint8_t byte);

    // Where this port's failures and notices go: teller (its owner's, e.g. to name the supply
    // or to keep a retry quiet) in place of the program's (set_teller). Not owned.
    void set_teller(void (*teller)(void* owner, const Error&), void* owner) {
        own_teller_ = teller;
        teller_owner_ = owner;
    }

    // The waits of this port, through its waiter (line_alone() unless one was given).
    void set_waiter(Waiter* waiter) { waiter_ = waiter; }
    Waiter& waiter() const { return waiter_ ? *waiter_ : line_alone(); }
    void wait_received(const std::function<bool()>& done, unsigned max_milliseconds) {
        waiter().wait_received(*this, done, max_milliseconds);
    }
    // wait_received for the echo of a byte just sent, after the echo of the byte before was
    // lost (the supply may have just fallen silent): while it runs, echo_may_yield() is true,
    // so a window's wait may end it early for an operator who waits for the program.
    void wait_echo_after_loss(const std::function<bool()>& done, unsigned max_milliseconds);
    bool echo_may_yield() const { return yielding_echo_wait_; }

    // Stops the receiver, puts the line's previous settings back and closes it. Safe when
    // nothing is open, and more than once, and from an abort's release on another thread.
    void close();

private:
    void lose(int error);
    void take_arrived();
    void tell(const Error& e) const;

    std::unique_ptr<Line> line_;
    bool open_ = false;                   // opened, and not closed since (lost or not)
    bool lost_ = false;
    uint32_t losses_ = 0;
    long long looked_ns_ = 0;             // when a lost line was last looked for (steady clock)
    bool modem_set_ = false;              // DTR and RTS as last asked, for a reopen
    bool dtr_ = false, rts_ = false;
    OnByte on_byte_ = nullptr;            // the receiver; null while it is off
    void* context_ = nullptr;
    Waiter* waiter_ = nullptr;
    bool yielding_echo_wait_ = false;
    bool registered_ = false;             // in the list an abort's release closes
    void (*own_teller_)(void*, const Error&) = nullptr;
    void* teller_owner_ = nullptr;
    mutable std::mutex io_;               // held while the line is used or closed
};

// Whether the user can open a device that refused them for lack of permission by joining
// the dialout group: the device belongs to that group and the user is not in it.
bool dialout_would_help(const std::string& path);

} // namespace serline
