// The main line's waits for received bytes, woken by the serial reader. The reader calls
// signal() after it has stored bytes; a wait re-tests its condition then. While no one waits
// a signal costs no system call. Safe from any thread.
#pragma once

#include <chrono>
#include <functional>

namespace wakeup {

// Bytes were stored (or the line's state changed): a waiting wait_until re-tests.
void signal();
// Waits until done() holds, at most `timeout`; done() is tested first, then after each
// signal. done() must be cheap and must not block.
void wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

} // namespace wakeup
