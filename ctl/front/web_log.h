// SPDX-License-Identifier: GPL-3.0-or-later
// The readings the page of serve --http offers as its CSV download, kept in a folder of the
// state folder (one per supply): each run of the server a block of the log format of
// zulctl log (its header in RUN-000000.csv, its rows and notes in RUN-000001.csv, ...), the
// download being the files in the order of their names, as `log --append` would have written
// them. Bounded: parts whose readings are all older than keep_s go, and the oldest parts while
// all of them take more than max_bytes (0: no bound but the time); the part being written
// goes on to the next at a sixteenth of either bound, so that what is kept is at least the
// bound and at most a sixteenth more. The folder is locked while a server writes it.
#pragma once

#include "ctl/front/http.h"
#include "protocol/RECORD.h"

#include <cstdint>
#include <string>
#include <vector>

namespace web {

constexpr double keep_readings_s = 24 * 3600;

class Readings {
public:
    Readings() = default;
    Readings(const Readings&) = delete;
    Readings& operator=(const Readings&) = delete;
    ~Readings() { close(); }

    // Takes the folder (made for its owner alone; its lock held) and drops what earlier runs
    // left beyond the bounds. false with why set (one line) when it cannot be had.
    bool open(const std::string& folder, uint64_t max_bytes, double keep_s, double now_unix_s, std::string& why);
    bool is_open() const { return lock_ >= 0; }
    // This run's block: its header (record_header's values), then its rows and notes.
    bool begin(const std::string& port, double set_volts, double set_amperes, double max_volts, double max_amperes,
               double now_unix_s);
    bool reading(const Reading& x, double now_unix_s);
    bool note(const std::string& text, double now_unix_s);
    // Drops what is beyond the bounds now (also done as rows come and parts change).
    void prune(double now_unix_s);
    // The download: every block kept, oldest first, with a note where a block's first rows
    // were dropped. Empty when nothing is kept.
    std::vector<http::Part> parts() const;
    // The errno of the first failed write (nothing is kept after it), 0 when none.
    int error() const { return record_.error; }
    const std::string& folder() const { return folder_; }
    void close();

private:
    bool next_part(double now_unix_s);
    bool ready(double now_unix_s);
    std::string name(int part) const;

    std::string folder_;
    int lock_ = -1;
    uint64_t max_bytes_ = 0;
    double keep_s_ = keep_readings_s;
    int run_ = 0, part_ = 0;
    double part_since_ = 0;         // when the part being written began
    double last_prune_ = 0;
    Record record_;
};

} // namespace web
