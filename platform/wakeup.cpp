// The eventfd behind wakeup.h.
#include "platform/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace wakeup {
namespace {

int make() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

} // namespace

int fd() {
    static const int f = make();
    return f;
}

void signal() {
    const uint64_t one = 1;
    if (fd() >= 0)
        (void)!write(fd(), &one, sizeof one);
}

bool drain() {
    uint64_t n;
    return fd() >= 0 && read(fd(), &n, sizeof n) == sizeof n;
}

} // namespace wakeup
