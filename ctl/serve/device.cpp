// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/serve/device.h"

#include "ctl/say.h"

#include <algorithm>
#include <chrono>


namespace core {

namespace {
// A supply that did not answer its first probes is probed again this often.
constexpr double start_retry_s = silent_retry_s;
} // namespace

// The first snapshot is the identity alone, so snapshot() has the supply's name before any
// exchange.
Device::Device(const Config& c, const frontend::Snapshot& identity) : core_(c), identity_(identity) {
    snap_ = identity_;
}

Device::~Device() { stop(); }

// Only for use before run(), while no other thread touches the core. The wake event is not set
// here; the next collect() still reports the snapshot through new_snap_.
int Device::start_now() {
    const int r = core_.start();
    started_now_ = r == EXIT_DONE;
    std::lock_guard<std::mutex> lock(m_);
    core_.fill(snap_);
    new_snap_ = true;
    return r;
}

// Does nothing once the thread runs, since the core is then that thread's alone.
void Device::read_now() {
    if (thread_.joinable())
        return;
    core_.fresh_reading(0);
    std::lock_guard<std::mutex> lock(m_);
    core_.fill(snap_);
    new_snap_ = true;
}

void Device::run() {
    if (thread_.joinable())
        return;
    thread_ = std::thread([this] {
        bool told = started_now_;
        double next_try = 0;
        for (;;) {
            Job job;
            bool have_job = false;
            {
                std::unique_lock<std::mutex> lock(m_);
                // Before the start this waits out the rest of the retry pause, after it until the
                // next poll. The predicate is checked before sleeping too, so a job queued while
                // the thread was busy is not missed.
                const double wait_s = core_.started() ? core_.next_poll_in() : std::max(0.0, next_try - steady_now());
                cv_.wait_for(lock, std::chrono::duration<double>(wait_s),
                             [this] { return stopping_ || !jobs_.empty() || asked_age_ >= 0; });
                if (asked_age_ >= 0) {
                    core_.interest(asked_age_);
                    // Back to -1, or the predicate would stay true and the loop would spin.
                    asked_age_ = -1;
                }
                // One job a pass, which lets a due poll in between. Stopping counts only once the
                // queue is empty, so jobs already queued are still carried out.
                if (!jobs_.empty()) {
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                    have_job = true;
                } else if (stopping_) {
                    break;
                }
            }
            if (!core_.started() && steady_now() >= next_try) {
                // The first failure is told; the tries after it are quiet until one answers.
                const int r = core_.start(!told);
                if (r != EXIT_DONE)
                    next_try = steady_now() + start_retry_s;
                told = true;
                publish(nullptr);
            }
            // A poll due goes between two jobs, never inside one.
            if (core_.started() && core_.next_poll_in() <= 0) {
                core_.poll();
                publish(nullptr);
            }
            if (have_job) {
                // Runs without the lock, so submit() and snapshot() need not wait for an exchange.
                job.work(core_);
                publish(std::move(job.done));
            }
        }
        const int code = core_.finish(EXIT_DONE);
        {
            std::lock_guard<std::mutex> lock(m_);
            end_code_ = code;
        }
        publish(nullptr);
    });
}

int Device::stop() {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (!thread_.joinable()) {
            // Never run: the supply started on the caller's thread gets its end here.
            if (started_now_) {
                // Cleared so that the destructor's stop() does not finish the core a second time.
                started_now_ = false;
                return core_.finish(EXIT_DONE);
            }
            return end_code_;
        }
        stopping_ = true;
    }
    cv_.notify_all();
    // The lock is released by now: the thread needs it to see stopping_ and to publish.
    thread_.join();
    return end_code_;
}

void Device::submit(std::function<void(Core&)> work, std::function<void()> done) {
    {
        std::lock_guard<std::mutex> lock(m_);
        jobs_.push_back({std::move(work), std::move(done)});
    }
    cv_.notify_all();
}

void Device::interest(double max_age_s) {
    {
        std::lock_guard<std::mutex> lock(m_);
        asked_age_ = max_age_s;
    }
    cv_.notify_all();
}

void Device::publish(std::function<void()> done) {
    {
        std::lock_guard<std::mutex> lock(m_);
        frontend::Snapshot s = identity_;
        core_.fill(s);
        snap_ = std::move(s);
        new_snap_ = true;
        // Queued under the same lock as the snapshot, so a done part finds its job's effect in
        // snapshot().
        if (done)
            finished_.push_back(std::move(done));
    }
    wake_.set();
}

bool Device::collect() {
    // Cleared before taking: a publish in between sets it again and costs at most an empty
    // collect, never a lost wake-up.
    wake_.clear();
    std::vector<std::function<void()>> done;
    bool fresh;
    {
        std::lock_guard<std::mutex> lock(m_);
        done.swap(finished_);
        fresh = new_snap_;
        new_snap_ = false;
    }
    // Run outside the lock, as a done part may call snapshot() or submit(), which take it.
    for (auto& d : done)
        d();
    return fresh;
}

frontend::Snapshot Device::snapshot() const {
    std::lock_guard<std::mutex> lock(m_);
    return snap_;
}

} // namespace core
