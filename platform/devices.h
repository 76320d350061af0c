// SPDX-License-Identifier: GPL-3.0-or-later
// The serial devices of this machine, for a program that lists them.
#pragma once

#include <string>
#include <vector>

namespace devices {

struct SerialDevice {
    std::string path;     // /dev/serial/by-id/NAME, /dev/ttyUSBn, /dev/ttyACMn or /dev/ttySn
    std::string target;   // for a by-id name, the device it points at; else ""
    std::string state;    // "ok", "no permission (dialout)", "in use", or the system's reason
};

// The /dev/serial/by-id/ names (with their targets), then every ttyUSB, ttyACM and ttyS
// device that exists (a ttyS without a port behind it is left out), each with whether this
// user could open it now.
std::vector<SerialDevice> serial_devices();

} // namespace devices
