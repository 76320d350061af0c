// The condition variable behind wakeup.h, with a count of waiters so that the reader's bytes
// that no one waits for (a reply arriving during a fixed wait) wake no one.
#include "platform/wakeup.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace wakeup {
namespace {

std::mutex m;
std::condition_variable changed;
std::atomic<int> waiting{0};

} // namespace

void signal() {
    // The stored bytes come before the look at `waiting`, as the waiter's count comes before
    // its test: one of the two sees the other.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiting.load() == 0)
        return;
    // A waiter between its test and its sleep holds m: once we have had m it sleeps, and the
    // notify (outside m, so that it does not wake into a held lock) reaches it.
    { std::lock_guard<std::mutex> lock(m); }
    changed.notify_all();
}

void wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m);
    waiting.fetch_add(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    changed.wait_for(lock, timeout, done);
    waiting.fetch_sub(1);
}

} // namespace wakeup
