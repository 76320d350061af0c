// SPDX-License-Identifier: GPL-3.0-or-later
// One supply of zulctl serve as the server's loop sees it: its core (ctl/serve/core.h) on an
// exchange thread of its own, a queue of jobs it carries out in order, and the snapshots and
// outcomes it hands back. The loop never waits for it: it submits a job with what to do on
// the supply's thread and what to do on the loop's once it is done, polls wake_handle() with
// its other handles, and collects. Between two jobs the thread polls the supply when due
// (never inside a job: a client's line reaches the supply whole).
#pragma once

#include "ctl/serve/core.h"
#include "ctl/front/frontend.h"
#include "platform/wakeup.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

class Device {
public:
    explicit Device(const Config& c, const frontend::Snapshot& identity);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device();

    // The probe on the caller's thread, before the loop: EXIT_DONE, or the exit code after
    // one line (the server's one supply of the old command line, which ends without one).
    int start_now();
    // A reading on the caller's thread before the loop (for the front ends' first snapshot).
    void read_now();
    // The exchange thread. A device not started yet keeps probing on it (every 2 s, the
    // first failure told), so that one supply missing at start holds up no other.
    void run();
    // The thread carries out what is queued, then ENDS (unless --stay-remote), and ends.
    // The exit code of the end (EXIT_LOST when ENDS was not answered).
    int stop();

    // A job: work runs on the supply's thread with its core, done then on the loop's (in
    // collect()). Jobs are carried out in the order submitted.
    void submit(std::function<void(Core&)> work, std::function<void()> done);
    // Readings kept fresh to max_age_s for a while: a client asks for them.
    void interest(double max_age_s);

    // Readable when a job is done or a new snapshot is there.
    int wake_handle() const { return wake_.handle(); }
    // On the loop: runs the done parts of the jobs finished since the last call; true when
    // there is a new snapshot since the last collect.
    bool collect();
    // The latest snapshot (a copy, taken under the device's lock).
    frontend::Snapshot snapshot() const;
    const std::string& name() const { return identity_.name; }

private:
    struct Job {
        std::function<void(Core&)> work;
        std::function<void()> done;
    };
    void publish(std::function<void()> done);

    Core core_;
    frontend::Snapshot identity_;      // name, device, version
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    std::vector<std::function<void()>> finished_;
    frontend::Snapshot snap_;
    bool new_snap_ = false;
    bool stopping_ = false;
    double asked_age_ = -1;            // an interest to hand to the core, -1 none
    int end_code_ = 0;
    wakeup::Event wake_;
    std::thread thread_;
    bool started_now_ = false;
};

} // namespace core
