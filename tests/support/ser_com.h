// SPDX-License-Identifier: GPL-3.0-or-later
// For test programs that define the global Ser_Com themselves (as `serial Ser_Com;`, not
// set up) and talk to a simulated supply through it.
#pragma once

#include "serial/SERIAL.h"

#include <string>

namespace test_support {

// Sets Ser_Com up on a device path as COM1, 9600 bit/s 8N1; returns its status (0 = open).
inline int open_ser_com(const std::string& path) {
    serial::give_line(1, {path});
    return Ser_Com.setup(1, 9600, 0, 8, 1);
}

} // namespace test_support
