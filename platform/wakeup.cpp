// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/wakeup.h"

#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace wakeup {

Event::Event() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Event::~Event() {
    if (fd_ >= 0)
        ::close(fd_);
}

void Event::set() {
    const uint64_t one = 1;
    if (write(fd_, &one, sizeof one) < 0) {
        // The counter is full: the event is set all the same.
    }
}

void Event::clear() {
    uint64_t count;
    while (read(fd_, &count, sizeof count) > 0) {
    }
}

} // namespace wakeup
