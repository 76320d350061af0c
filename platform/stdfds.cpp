// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/stdfds.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace stdfds {

bool ensure_open() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is fd itself, as every lower one is open.
        const int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got < 0)
            return false;
        if (got != fd) {
            dup2(got, fd);
            close(got);
        }
    }
    return true;
}

} // namespace stdfds
