// The run-time library's waits for a program without a window: nothing needs presenting
// meanwhile, so they simply sleep on the steady clock.
#include "platform/runtime.h"

#include "ctl/frontends.h"

#include <chrono>
#include <thread>

// zulctl serve's front ends, while they run: they answer from what they hold during the wait.
void (*wait_hook)(unsigned milliseconds) = nullptr;

void delay(unsigned milliseconds) {
    if (wait_hook)
        return wait_hook(milliseconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void sleep_seconds(unsigned seconds) { delay(seconds * 1000u); }
