// The waits for received bytes: a signal from another thread ends a wait whose condition it
// made true, however close the two come, and a signal no one waits for is harmless.
#include "platform/wakeup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

TEST(Wakeup, EverySignalReachesTheWaitItWasFor) {
    // Ping-pong between a "reader" and the main line: a signal lost between the waiter's test
    // and its sleep would leave that round waiting out its whole timeout.
    constexpr int rounds = 3000;
    std::atomic<int> stored{0};
    std::atomic<int> taken{0};
    std::thread reader([&] {
        for (int i = 1; i <= rounds; ++i) {
            while (taken.load() != i - 1)
                std::this_thread::yield();
            stored.store(i);
            wakeup::signal();
        }
    });
    int slow = 0;
    for (int i = 1; i <= rounds; ++i) {
        const auto t0 = steady::now();
        wakeup::wait_until([&] { return stored.load() == i; }, 2s);
        ASSERT_EQ(stored.load(), i) << "round " << i << " timed out";
        if (steady::now() - t0 > 1s)
            ++slow;
        taken.store(i);
    }
    reader.join();
    EXPECT_EQ(slow, 0) << "rounds that waited out the timeout: a lost signal";
}

TEST(Wakeup, AWaitEndsAtOnceWhenDoneOrAtItsTimeout) {
    wakeup::signal();   // no one waits: nothing happens
    auto t0 = steady::now();
    wakeup::wait_until([] { return true; }, 5s);
    EXPECT_LT(steady::now() - t0, 1s);
    t0 = steady::now();
    wakeup::wait_until([] { return false; }, 30ms);
    EXPECT_GE(steady::now() - t0, 30ms);
}

} // namespace
