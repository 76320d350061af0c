// SPDX-License-Identifier: GPL-3.0-or-later
// An event that any thread (or a signal's watcher) sets and a loop polls beside its other
// handles: readable from set() until clear().
#pragma once

namespace wakeup {

class Event {
public:
    Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event();
    int handle() const { return fd_; }
    void set();
    void clear();

private:
    int fd_ = -1;
};

} // namespace wakeup
