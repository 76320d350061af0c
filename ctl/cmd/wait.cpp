// SPDX-License-Identifier: GPL-3.0-or-later
// The run-time library's waits for a program without a window: nothing needs presenting
// meanwhile, so they sleep on the steady clock. zulctl is not bound by the fixed wait after
// a command: once it has said how many lines the command's reply has (its echo included),
// the wait ends when they have all arrived and the line then stays quiet for a few byte
// times (a doubled or longer reply goes on at once and must be seen whole, to be refused).
// The supply's own pacing, the echo of every byte, is kept; a reply that does not come still
// gets the whole wait.
#include "ctl/cmd/link.h"
#include "platform/runtime.h"
#include "platform/serline.h"
#include "serial/SERIAL.h"

#include "ctl/serve/frontends.h"

#include <algorithm>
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

// A complete reply with lines beyond its echo is the whole one once nothing more came for
// this long: the supply sends its lines back to back, one byte every 1.04 ms. An echo alone
// is taken at once: nothing of it is used, and what follows it is thrown away before the
// next command.
constexpr unsigned quiet_ms = 3;
uint16_t seen = 0;   // endbuf when the reply was complete
bool heard_more() { return endbuf.load() != seen; }
// The reply was complete and then quiet: a later wait of the same exchange (the drain's
// after each line) has nothing left to wait for unless more bytes came meanwhile.
bool settled = false;

// A wait for done(), at most ms: with the front ends served while they run.
void wait_for(bool (*done)(), unsigned ms) {
    if (wait_hook)
        wait_hook(done, ms);
    else
        serline::wait_received(done, ms);
}

unsigned left_of(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<unsigned>(left) : 0;
}

} // namespace

void expect_reply(int lines, int sent) {
    expected = lines;
    echo_length = sent;
    mark = endbuf.load();
    settled = false;
}

void delay(unsigned milliseconds) {
    if (expected <= 0) {
        if (wait_hook)
            return wait_hook(nullptr, milliseconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return;
    }
    if (settled && !heard_more())
        return;
    settled = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (unsigned left; (left = left_of(end)) > 0;) {
        wait_for(&reply_complete, left);
        if (!reply_complete())
            break;
        if (expected == 1)
            return;
        seen = endbuf.load();
        const unsigned quiet = std::min(quiet_ms, left_of(end));
        wait_for(&heard_more, quiet);
        if (!heard_more()) {
            settled = quiet == quiet_ms;
            return;
        }
    }
    // The line was lost meanwhile, or the wait ended early: the rest of the time.
    if (const unsigned rest = left_of(end); rest > 0) {
        if (wait_hook)
            return wait_hook(nullptr, rest);
        std::this_thread::sleep_until(end);
    }
}

void sleep_seconds(unsigned seconds) {
    if (wait_hook)
        return wait_hook(nullptr, seconds * 1000u);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}
