// The serial device behind COM1 and COM2: a tty opened raw, one at a time. The UART's receive
// interrupt is done when the program looks at the line (receive, wait_received): received
// bytes wait in the device until then, so a byte that no one looks for wakes no one. The
// serial class above programs it through these calls and never sees a file descriptor.
// Main line only.
#pragma once

#include <cstdint>
#include <string>

namespace tty {

// The device path of COM1 (port 1) or COM2 (port 2): --com1/--com2 PATH, else ZULAN_COM1 /
// ZULAN_COM2, else /dev/ttyS0 and /dev/ttyS1. With --simulate both name the simulated
// supply, which is started on the first call. "" for any other port number.
std::string path_of(int port);

// --simulate: the simulated supply is reached through a starter that returns the path of
// its pseudo-terminal ("" on failure). The main module registers it before the port is
// opened, so the platform does not depend on the simulator. Returns 1.
int set_simulator(std::string (*start)());

// Opens the device of the port: O_NOCTTY, an exclusive lock, raw mode, no flow control,
// the receiver off. 0 on success; -1 after printing one line on stderr naming the path
// and the reason (with the dialout hint for "permission denied"; "in use by another program"
// when another program holds it, by lock or by exclusive mode).
int open_port(int port);
bool is_open();    // false while closed, and while the device is lost
// The device went away after it was opened (a USB adapter pulled, a line hung up): a look at
// the line met a read error or a hang-up, closed it (freeing its lock) and said so in one
// line on stderr. Until it is back, writes fail at once and every wait for received bytes
// ends at once; a look at the line opens the same path again, at most every 250 ms (not a
// /dev/pts/N path: that number goes to the next terminal), silently until it opens. It is
// taken as open_port takes a device (the same lock and exclusive mode), with the line
// settings and modem lines it had; then one line on stderr, and receiving goes on.
bool is_lost();

// Line settings applied to the open device. 0, or -1 for a speed or format the device
// cannot take (one stderr line) or when no device is open (nothing printed).
// parity: 0 none, 8 odd, 24 even.
int set_speed(long bits_per_second);
int set_format(int bits, int parity, int stop);

// DTR and RTS. 0 when set, 1 when the device has no modem lines (a pseudo-terminal),
// which is not a failure; -1 when no device is open.
int set_modem_lines(bool dtr, bool rts);

// The receive interrupt: from start_receiver until stop_receiver, every look at the line
// calls on_byte once for every byte received since the last look, in order. Bytes that
// arrive while it is off stay in the device. on_byte must not block.
void start_receiver(void (*on_byte)(uint8_t));
void stop_receiver();

// A look at the line: hands what has arrived to on_byte, notices a lost device, and looks
// for a lost one on its path when 250 ms have passed since the last try. Costs one system
// call while the device is open.
void receive();

// A look at the line and a wait until done() is true, re-testing after every read of
// received bytes, at most max_milliseconds. Returns at once when done() already holds or
// the device is lost. done() must be cheap.
void wait_received(bool (*done)(), unsigned max_milliseconds);

// Writes one byte at once. 0 when the byte went out, -1 otherwise (no device, device lost,
// hang-up), without waiting.
int write_byte(uint8_t byte);

// Stops the receiver, puts the tty's previous settings back, clears the exclusive flag (so
// the next user of a line that others keep open is not refused), unlocks and closes it.
// Safe to call when nothing is open, and more than once.
void close_port();

} // namespace tty
