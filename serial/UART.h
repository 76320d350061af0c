// SPDX-License-Identifier: GPL-3.0-or-later
// The bits of the PC's 8250 UART and 8259 interrupt controller that the serial class
// programs, by their register names. The class records them in uart_mcr, uart_ier and
// pic_mask; SetOthers takes its parity in the line control register's terms.
#pragma once

#include <cstdint>

namespace uart {

// Nominal base addresses of the two ports; COM1 interrupts on IRQ4, COM2 on IRQ3.
inline constexpr int16_t COM1_BASE = 0x3F8;
inline constexpr int16_t COM2_BASE = 0x2F8;

// Line control register: the parity bits.
inline constexpr uint8_t LCR_PARITY_ENABLE = 0x08;
inline constexpr uint8_t LCR_EVEN_PARITY = 0x10;
inline constexpr int PARITY_NONE = 0;
inline constexpr int PARITY_ODD = LCR_PARITY_ENABLE;                      // 8
inline constexpr int PARITY_EVEN = LCR_PARITY_ENABLE | LCR_EVEN_PARITY;   // 24

// Interrupt enable register: received data available.
inline constexpr uint8_t IER_RECEIVED = 0x01;

// Modem control register: the two handshake lines, and OUT2, which connects the UART's
// interrupt to the interrupt controller.
inline constexpr uint8_t MCR_DTR = 0x01;
inline constexpr uint8_t MCR_RTS = 0x02;
inline constexpr uint8_t MCR_OUT2 = 0x08;

// Interrupt controller mask register: a set bit masks that interrupt line.
inline constexpr uint8_t PIC_IRQ3 = 0x08;
inline constexpr uint8_t PIC_IRQ4 = 0x10;

} // namespace uart
