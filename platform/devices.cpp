// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/devices.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

namespace devices {
namespace {

namespace fs = std::filesystem;

// Opens and locks the device the way the serial layer does, and lets it go at once. A ttyS
// node without a UART behind it fails with EIO: no port.
std::string state_of(const std::string& path, bool& present) {
    present = true;
    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the device
    // from becoming this program's controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == EACCES || e == EPERM)
            return "no permission (dialout)";
        if (e == EBUSY)
            return "in use";
        if (e == EIO || e == ENXIO || e == ENODEV)
            present = false;
        return std::strerror(e);
    }
    std::string state = "ok";
    termios t{};
    // A ttyS node may open without a UART behind it, so the settings are read as well: EIO here
    // also means no port.
    if (tcgetattr(fd, &t) != 0) {
        if (errno == EIO)
            present = false;
        state = std::strerror(errno);
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // LOCK_NB makes flock return at once when another open of the device holds the lock.
        state = "in use";
    } else {
        flock(fd, LOCK_UN);
    }
    close(fd);
    return state;
}

// ttyUSB2 before ttyUSB10.
bool natural_less(const std::string& a, const std::string& b) {
    const size_t i = a.find_first_of("0123456789"), j = b.find_first_of("0123456789");
    // Names with different text before the first digit compare as plain strings. /dev/ttyUSB2 and
    // /dev/ttyUSB10 share /dev/ttyUSB, so 2 < 10 decides, where a string compare would put 10
    // first.
    if (i == std::string::npos || j == std::string::npos || a.substr(0, i) != b.substr(0, j))
        return a < b;
    return std::atol(a.c_str() + i) < std::atol(b.c_str() + j);
}

} // namespace

std::vector<SerialDevice> serial_devices() {
    std::vector<SerialDevice> out;
    std::error_code ec;
    std::vector<std::string> names;
    // With ec passed, a missing directory gives an empty loop instead of an exception.
    for (const auto& e : fs::directory_iterator("/dev/serial/by-id", ec))
        names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        bool present = true;
        std::string target = fs::canonical(n, ec).string();
        if (ec)
            target = "(dangling)";
        // present is not looked at here, so a by-id name is listed even when it dangles or has no
        // port behind it.
        out.push_back({n, target, state_of(n, present)});
    }
    names.clear();
    for (const auto& e : fs::directory_iterator("/dev", ec)) {
        const std::string f = e.path().filename().string();
        if (f.rfind("ttyUSB", 0) == 0 || f.rfind("ttyACM", 0) == 0 || f.rfind("ttyS", 0) == 0)
            names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end(), natural_less);
    for (const auto& n : names) {
        bool present = true;
        std::string state = state_of(n, present);
        // Only the no-port errors clear present; a device that is busy or not permitted stays in
        // the list with its reason.
        if (present)
            out.push_back({n, "", state});
    }
    return out;
}

} // namespace devices
