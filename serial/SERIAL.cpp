// SPDX-License-Identifier: GPL-3.0-or-later
// The serial class on the platform's line. The UART's registers become the line's settings;
// the receive interrupt becomes com_int, called for the bytes that have arrived whenever
// the line is looked at: the waits below, and wait_input(0) in place of a look at the ring's
// indices.
#include "serial/SERIAL.h"

#include "platform/console.h"
#include "platform/serline.h"

#include <cstdlib>

namespace {

// Where COM1 and COM2 lead; given from global constructors, so reached through a function.
serline::Endpoint (&lines())[2] {
    static serline::Endpoint given[2];
    return given;
}

void receive_byte(void* context, uint8_t byte) { static_cast<serial*>(context)->com_int(byte); }

} // namespace

void serial::com_int(uint8_t byte) {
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

void serial::setvects() { vectors_set = true; }
void serial::resvects() { vectors_set = false; }

void serial::i_enable(int irq) {
    uart_mcr |= uart::MCR_OUT2;
    uart_ier = uart::IER_RECEIVED;
    pic_mask &= ~(irq == 1 ? uart::PIC_IRQ4 : uart::PIC_IRQ3);
    line.start_receiver(&receive_byte, this);
}

void serial::i_disable() {
    pic_mask |= uart::PIC_IRQ3 | uart::PIC_IRQ4;
    uart_ier = 0;
    uart_mcr &= ~uart::MCR_OUT2;
    line.stop_receiver();
}

void serial::comm_on() {
    i_enable(portbase == uart::COM1_BASE ? 1 : 2);
    uart_mcr |= uart::MCR_DTR | uart::MCR_RTS;
    line.set_modem_lines(true, true);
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
        line.close();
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
    line.close();
    portbase = 0;
    status = -1;
}

void serial::give_line(int port, const serline::Endpoint& where) {
    if (port == 1 || port == 2)
        lines()[port - 1] = where;
}

void serial::lead_to(const serline::Endpoint& where) {
    own_ = where;
    own_line_ = true;
}

int serial::SetPort(int port) {
    if (port != 1 && port != 2)
        return -1;
    error_ = line.open(own_line_ ? own_ : lines()[port - 1]);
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
    const serline::Error e = line.set_speed(speed);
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
    const serline::Error e = line.set_format(bits, parity, stop);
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
    line.set_modem_lines(false, false);
}

serial& serial::operator<<(char c) {
    if (!opened_)
        return *this;
    echo_mark_ = endbuf.load(std::memory_order_acquire);
    // A byte that could not be written (the line hung up) has no echo to wait for. After a
    // lost echo the wait may end early for the operator: a healthy supply's echo is never cut.
    if (line.write_byte(static_cast<uint8_t>(c)) == 0) {
        mid_command_ = c != '\r';
        const auto arrived = [this] { return echo_arrived(); };
        if (echo_lost_)
            line.wait_echo_after_loss(arrived, echo_wait_ms_);
        else
            line.wait_received(arrived, echo_wait_ms_);
        echo_lost_ = !echo_arrived();
    }
    return *this;
}

serial& serial::operator<<(const char* s) {
    while (*s)
        *this << *s++;
    return *this;
}

int serial::send_only(char c) {
    if (!opened_)
        return -1;
    echo_mark_ = endbuf.load(std::memory_order_acquire);
    const int r = line.write_byte(static_cast<uint8_t>(c));
    if (r == 0)
        mid_command_ = c != '\r';
    return r;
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
        line.wait_received([this] { return ring_holds_data(); }, milliseconds);
    return ring_holds_data() ? 1 : 0;
}
