// SPDX-License-Identifier: GPL-3.0-or-later
// The serial class on the platform's line. The UART's registers become the line's settings;
// the receive interrupt becomes com_int, called for the bytes that have arrived whenever
// the line is looked at: the waits below, and wait_input(0) in place of a look at the ring's
// indices.
#include "serial/SERIAL.h"

#include "platform/console.h"
#include "platform/serline.h"

#include <cstdlib>

unsigned char inbuf[RING_SIZE];
std::atomic<uint16_t> startbuf{0};
std::atomic<uint16_t> endbuf{0};
std::atomic<int16_t> SError{0};
int16_t portbase = 0;

uint8_t uart_mcr = 0;
uint8_t uart_ier = 0;
uint8_t pic_mask = uart::PIC_IRQ3 | uart::PIC_IRQ4;
bool vectors_set = false;

namespace {

// Where COM1 and COM2 lead; given from global constructors, so reached through a function.
serline::Endpoint (&lines())[2] {
    static serline::Endpoint given[2];
    return given;
}

uint16_t echo_mark;   // endbuf when the last byte was written

bool echo_arrived() { return endbuf.load(std::memory_order_acquire) != echo_mark; }

// The echo of the last byte written did not come.
bool echo_lost = false;
bool ring_holds_data() {
    return startbuf.load(std::memory_order_relaxed) != endbuf.load(std::memory_order_acquire);
}

} // namespace

void com_int(uint8_t byte) {
    const uint16_t end = endbuf.load(std::memory_order_relaxed);
    const uint16_t next = (end + 1) % RING_SIZE;
    if (next == startbuf.load(std::memory_order_acquire)) {
        // Full: the oldest bytes are the start of a reply the main line is reading, so the
        // new byte is the one given up.
        SError.store(1);
        return;
    }
    inbuf[end] = byte;
    endbuf.store(next, std::memory_order_release);
}

void setvects() { vectors_set = true; }
void resvects() { vectors_set = false; }

void i_enable(int irq) {
    uart_mcr |= uart::MCR_OUT2;
    uart_ier = uart::IER_RECEIVED;
    pic_mask &= ~(irq == 1 ? uart::PIC_IRQ4 : uart::PIC_IRQ3);
    serline::start_receiver(&com_int);
}

void i_disable() {
    pic_mask |= uart::PIC_IRQ3 | uart::PIC_IRQ4;
    uart_ier = 0;
    uart_mcr &= ~uart::MCR_OUT2;
    serline::stop_receiver();
}

void comm_on() {
    i_enable(portbase == uart::COM1_BASE ? 1 : 2);
    uart_mcr |= uart::MCR_DTR | uart::MCR_RTS;
    serline::set_modem_lines(true, true);
}

int c_break() {
    i_disable();
    return 0;
}

serial::serial() : status(-1) {}

serial::serial(int port, int speed, int parity, int bits, int stop) {
    status = 0;
    console::print("Select the COM port? (1,2) - ");
    int answer = 0;
    if (!console::read_int(answer) || (answer != 1 && answer != 2))
        std::exit(0);
    port = answer;
    setup(port, speed, parity, bits, stop);
}

serial::~serial() { teardown(); }

int serial::setup(int port, int speed, int parity, int bits, int stop) {
    teardown();
    status = 0;
    error_ = {};
    if (SetPort(port) != 0)
        status = -1;
    if (SetSpeed(speed) != 0)
        status = -1;
    if (SetOthers(parity, bits, stop) != 0)
        status = -1;
    if (status == 0) {
        init_serial();
    } else {
        serline::close();
        portbase = 0;
    }
    return status;
}

void serial::teardown() {
    if (opened_) {
        comm_off();
        resvects();
        opened_ = false;
    }
    serline::close();
    portbase = 0;
    status = -1;
}

void serial::give_line(int port, const serline::Endpoint& where) {
    if (port == 1 || port == 2)
        lines()[port - 1] = where;
}

int serial::SetPort(int port) {
    if (port != 1 && port != 2)
        return -1;
    error_ = serline::open(lines()[port - 1]);
    if (error_)
        return -1;
    portbase = port == 1 ? uart::COM1_BASE : uart::COM2_BASE;
    return 0;
}

int serial::SetSpeed(int speed) {
    if (speed == 0)
        return -1;
    if (portbase == 0)
        return -1;
    const serline::Error e = serline::set_speed(speed);
    if (e)
        error_ = e;
    return e ? -1 : 0;
}

int serial::SetOthers(int parity, int bits, int stop) {
    if (portbase == 0)
        return -1;
    if (bits < 5 || bits > 8)
        return -1;
    if (stop != 1 && stop != 2)
        return -1;
    if (parity != uart::PARITY_NONE && parity != uart::PARITY_ODD && parity != uart::PARITY_EVEN)
        return -1;
    const serline::Error e = serline::set_format(bits, parity, stop);
    if (e)
        error_ = e;
    return e ? -1 : 0;
}

void serial::init_serial() {
    startbuf.store(0);
    endbuf.store(0);
    setvects();
    comm_on();
    opened_ = true;
}

void serial::comm_off() {
    i_disable();
    uart_mcr = 0;
    serline::set_modem_lines(false, false);
}

serial& serial::operator<<(char c) {
    if (!opened_)
        return *this;
    echo_mark = endbuf.load(std::memory_order_acquire);
    // A byte that could not be written (the line hung up) has no echo to wait for. After a
    // lost echo the wait may end early for the operator: a healthy supply's echo is never cut.
    if (serline::write_byte(static_cast<uint8_t>(c)) == 0) {
        mid_command_ = c != '\r';
        if (echo_lost)
            serline::wait_echo_after_loss(&echo_arrived, 20 * 20);
        else
            serline::wait_received(&echo_arrived, 20 * 20);
        echo_lost = !echo_arrived();
    }
    return *this;
}

serial& serial::operator<<(const char* s) {
    while (*s)
        *this << *s++;
    return *this;
}

serial& serial::operator>>(char& c) {
    const uint16_t start = startbuf.load(std::memory_order_relaxed);
    if (start == endbuf.load(std::memory_order_acquire)) {
        c = static_cast<char>(0xFF);
        return *this;
    }
    c = static_cast<char>(inbuf[start]);
    startbuf.store((start + 1) % RING_SIZE, std::memory_order_release);
    return *this;
}

int serial::wait_input(unsigned milliseconds) {
    if (opened_ && !ring_holds_data())
        serline::wait_received(&ring_holds_data, milliseconds);
    return ring_holds_data() ? 1 : 0;
}
