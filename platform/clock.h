// SPDX-License-Identifier: GPL-3.0-or-later
// The BIOS clock: the PC timer's ticks since local midnight.
#pragma once

#include <cstdint>

namespace bios_clock {

// Ticks at 1193182/65536 Hz since local midnight; 0 again at midnight.
uint32_t ticks();

} // namespace bios_clock
