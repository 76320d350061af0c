// The run-time library's waits for a program without a window: nothing needs presenting
// meanwhile, so they sleep on the steady clock. zulctl is not bound by the fixed wait after
// a command: once it has said how many lines the command's reply has (its echo included),
// the wait ends when they have all arrived. The supply's own pacing, the echo of every byte,
// is kept; a reply that does not come still gets the whole wait.
#include "ctl/link.h"
#include "platform/runtime.h"
#include "platform/serline.h"
#include "serial/SERIAL.h"

#include "ctl/frontends.h"

#include <chrono>
#include <thread>

// zulctl serve's front ends, while they run: they answer from what they hold during the wait,
// and end it early once done() holds (null: the whole wait).
void (*wait_hook)(bool (*done)(), unsigned milliseconds) = nullptr;

namespace {

int expected = 0;        // lines of the reply of the command under way; 0: none said
int echo_length = 0;     // the command's bytes, its CR included
uint16_t mark = 0;       // endbuf when it was said, before the command's first byte

// The reply is complete when the bytes since the mark are the command's echo (a first line
// of exactly its length) and then the rest of its lines. Anything else before the echo (late
// bytes of an earlier reply) leaves the whole fixed wait to the drain, as before.
bool reply_complete() {
    int lines = 0, at = 0;
    const uint16_t end = endbuf.load();
    for (uint16_t i = mark; i != end; i = static_cast<uint16_t>((i + 1) % RING_SIZE), ++at) {
        if (inbuf[i] != '\r')
            continue;
        if (lines == 0 && at != echo_length - 1)
            return false;
        ++lines;
    }
    return lines >= expected;
}

} // namespace

void expect_reply(int lines, int sent) {
    expected = lines;
    echo_length = sent;
    mark = endbuf.load();
}

void delay(unsigned milliseconds) {
    if (wait_hook) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        wait_hook(expected > 0 ? &reply_complete : nullptr, milliseconds);
        if (expected > 0 && !reply_complete())
            std::this_thread::sleep_until(end);
        return;
    }
    if (expected > 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        serline::wait_received(&reply_complete, milliseconds);
        if (reply_complete())
            return;
        // The line was lost meanwhile, or the wait ended early: the rest of the time.
        std::this_thread::sleep_until(end);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void sleep_seconds(unsigned seconds) {
    if (wait_hook)
        return wait_hook(nullptr, seconds * 1000u);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}
