// SPDX-License-Identifier: GPL-3.0-or-later
// The serial port: a `serial` object per supply (Ser_Com is the window's, in its supply).
// Received bytes go into the object's 1024-byte ring; the command layer reads its indices
// directly to see when it is drained.
#pragma once

#include "platform/serline.h"
#include "serial/UART.h"

#include <atomic>
#include <cstdint>

constexpr int RING_SIZE = 1024;

// How long the echo of a byte is waited for: 20 times 20 ms, as the design's echo wait.
constexpr unsigned ECHO_WAIT_MS = 20 * 20;

class serial {
public:
    int16_t status;   // 0: set up and open; -1: a set-up step failed, the port is not open

    // Asks "Select the COM port? (1,2) - " on the console and sets the port up with the
    // answer (which replaces port). Any answer but 1 or 2 ends the program, exit code 0.
    serial(int port, int speed, int parity, int bits, int stop);
    // An object that is not set up (status -1), for programs that open it later (setup).
    serial();
    serial(const serial&) = delete;
    serial& operator=(const serial&) = delete;
    ~serial();

    // SetPort, SetSpeed, SetOthers in this order (all three even after a failure), then
    // init_serial when all succeeded. Returns status.
    int setup(int port, int speed, int parity, int bits, int stop);
    // The destructor's teardown: comm_off and resvects when the port was opened, then the
    // device is closed. Leaves status -1.
    void teardown();

    // Where COM1 (port 1) and COM2 (port 2) lead for the program's serial objects: the
    // program says so before a port is opened (zulan before Ser_Com is constructed). A port
    // not given leads nowhere: its set-up fails.
    static void give_line(int port, const serline::Endpoint& where);
    // Where this object's COM1 and COM2 lead instead (a program with a supply on each of
    // several lines gives each its own).
    void lead_to(const serline::Endpoint& where);
    // Why the last set-up failed (code NONE when it did not); the text has been told.
    const serline::Error& error() const { return error_; }

    int SetPort(int port);      // 1 or 2: opens the line given for that COM port; 0 / -1
    int SetSpeed(int speed);    // bits per second; 0 / -1
    int SetOthers(int parity, int bits, int stop);  // parity uart::PARITY_*; 0 / -1
    void init_serial();         // empties the ring, installs the handler, enables the port
    void comm_off();            // receive interrupt off, DTR, RTS and OUT2 dropped

    // Sends one byte and waits for the supply's echo: back as soon as any byte has arrived
    // since the write, at most echo_wait_ms (ECHO_WAIT_MS unless set). Does nothing and
    // waits not at all unless open.
    serial& operator<<(char c);
    serial& operator<<(const char* s);
    // Takes one byte from the ring; 0xFF when it is empty.
    serial& operator>>(char& c);
    // Sends one byte without waiting for its echo (the rest of a command that must be
    // finished at once). 0 when it went out.
    int send_only(char c);
    // Whether a byte has arrived since the last one was written.
    bool echo_arrived() const { return endbuf.load(std::memory_order_acquire) != echo_mark_; }
    void set_echo_wait(unsigned milliseconds) { echo_wait_ms_ = milliseconds; }

    // Looks at the line when the ring is empty (every byte that has arrived is then in it)
    // and waits up to the given time for the ring to hold a byte; 1 when it does. Returns
    // at once when the port is not open.
    int wait_input(unsigned milliseconds);

    // A command is on the line without its CR: the last byte sent was not one.
    bool mid_command() const { return mid_command_; }

    // The ring shared by the receive handler and the main line. The handler alone writes
    // inbuf, endbuf and SError; the main line alone writes startbuf (init_serial resets both
    // before the handler runs). Empty when startbuf == endbuf; holds at most 1023 bytes. The
    // handler runs when the line is looked at (the waits): a look at the indices alone sees
    // the bytes taken by the last look, wait_input(0) sees every byte that has arrived.
    unsigned char inbuf[RING_SIZE] = {};
    std::atomic<uint16_t> startbuf{0};
    std::atomic<uint16_t> endbuf{0};
    std::atomic<int16_t> SError{0};   // 1 once a byte arrived while the ring was full

    // Nominal base address of the port in use (uart::COM1_BASE or uart::COM2_BASE); 0 until
    // SetPort has opened a device.
    int16_t portbase = 0;
    // What the class has programmed, in the PC's register terms (the bits in UART.h), so the
    // set-up and teardown can be checked: modem control (DTR, RTS, OUT2), interrupt enable
    // (the receive interrupt), interrupt-controller mask (IRQ3, IRQ4; a set bit masks), and
    // whether com_int is installed on the two vectors.
    uint8_t uart_mcr = 0;
    uint8_t uart_ier = 0;
    uint8_t pic_mask = uart::PIC_IRQ3 | uart::PIC_IRQ4;
    bool vectors_set = false;

    // The line beneath: the device, lost and found again, and its waits.
    serline::Port line;

    void setvects();
    void resvects();
    void i_enable(int irq);
    void i_disable();
    void comm_on();
    // The receive handler: stores one received byte at endbuf. Called by the line when it is
    // looked at; a byte that finds the ring full sets SError and is dropped.
    void com_int(uint8_t byte);

private:
    bool ring_holds_data() const {
        return startbuf.load(std::memory_order_relaxed) != endbuf.load(std::memory_order_acquire);
    }

    bool opened_ = false;   // init_serial has run
    bool mid_command_ = false;
    bool echo_lost_ = false;     // the echo of the last byte written did not come
    uint16_t echo_mark_ = 0;     // endbuf when the last byte was written
    unsigned echo_wait_ms_ = ECHO_WAIT_MS;
    bool own_line_ = false;
    serline::Endpoint own_{};
    serline::Error error_;
};
