// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/front/web_log.h"

#include "platform/files.h"
#include "version.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace web {
namespace {

namespace fs = std::filesystem;

constexpr int pieces = 16;            // a part is at most this fraction of a bound
// Keeps a small bound from making a flood of tiny files: 16384 bytes would give parts of 1024,
// raised to 4096.
constexpr uint64_t min_part_bytes = 4096;
constexpr double prune_every_s = 60;

// One file as the folder shows it at the moment of listing. No index is kept in memory: prune and
// parts list the folder afresh each time.
struct Kept {
    int run, part;
    std::string path;
    uint64_t size;
    double written_unix_s;
};

// RUN-PART.csv, six digits each.
bool parse_name(const std::string& n, int& run, int& part) {
    // 6 digits, '-', 6 digits and ".csv" make 17. The length is tested first so that the fixed
    // positions exist. The lock file fails here and so is never listed or pruned.
    if (n.size() != 17 || n[6] != '-' || n.compare(13, 4, ".csv") != 0)
        return false;
    for (int i : {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12})
        if (n[static_cast<size_t>(i)] < '0' || n[static_cast<size_t>(i)] > '9')
            return false;
    // Six checked digits make at most 999999, so stoi can neither throw nor overflow.
    run = std::stoi(n.substr(0, 6));
    part = std::stoi(n.substr(7, 6));
    return true;
}

// The epoch of the file clock is left to the implementation. Going through the system clock gives
// Unix seconds, which can be compared with the caller's now.
double unix_of(fs::file_time_type t) {
    using namespace std::chrono;
    return duration<double>(file_clock::to_sys(t).time_since_epoch()).count();
}

// The parts in the folder, in the order of their names (runs, then parts).
std::vector<Kept> listed(const std::string& folder) {
    std::vector<Kept> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        int run = 0, part = 0;
        const std::string n = it->path().filename().string();
        if (!parse_name(n, run, part) || !it->is_regular_file(ec))
            continue;
        // Errors of one file have their own codes, so that a file which vanishes during the
        // listing is passed over without ending the loop, which stops on ec.
        std::error_code e1, e2;
        const uint64_t size = it->file_size(e1);
        const fs::file_time_type t = it->last_write_time(e2);
        if (e1 || e2)
            continue;
        out.push_back({run, part, it->path().string(), size, unix_of(t)});
    }
    // Directories are read in no set order. prune and parts both rely on this sort: a run's header
    // comes first, directly followed by its remaining rows.
    std::sort(out.begin(), out.end(), [](const Kept& a, const Kept& b) { return a.run != b.run ? a.run < b.run : a.part < b.part; });
    return out;
}

} // namespace

std::string Readings::name(int part) const {
    char b[32];
    // Run 3, part 1 gives "/000003-000001.csv". The remainders hold both numbers to the six digits
    // parse_name expects.
    std::snprintf(b, sizeof b, "/%06d-%06d.csv", run_ % 1000000, part % 1000000);
    return folder_ + b;
}

bool Readings::open(const std::string& folder, uint64_t max_bytes, double keep_s, double now, std::string& why) {
    // Ends an earlier use first, giving back its lock before lock_ is set anew.
    close();
    if (const int e = files::make_private_folders(folder)) {
        why = folder + ": " + std::strerror(e);
        return false;
    }
    // Taken before anything is listed or removed: prune spares only the current part of its own
    // run, so it would not know a part another server is writing.
    lock_ = files::lock_file(folder + "/lock");
    if (lock_ < 0) {
        why = errno == EWOULDBLOCK ? folder + " is kept by another zulctl serve (the same --name?)"
                                   : folder + "/lock: " + std::strerror(errno);
        return false;
    }
    folder_ = folder;
    max_bytes_ = max_bytes;
    keep_s_ = keep_s;
    // One above the highest run found, so the new block sorts last and meets no old names: with
    // runs 3 and 7 left, this one is 8.
    run_ = 1;
    for (const Kept& k : listed(folder_))
        run_ = std::max(run_, k.run + 1);
    part_ = -1;
    prune(now);
    return true;
}

bool Readings::begin(const std::string& port, double sv, double sc, double mv, double mc, double now) {
    if (!is_open())
        return false;
    record_ = Record{};
    part_ = 0;
    // The header has a file to itself, part 0, so that prune can drop old rows while the rows that
    // stay keep their header. next_part then closes it and opens part 1 for the rows.
    record_.path = name(0);
    record_.file = files::open_private(record_.path, false);
    if (!record_.file) {
        record_.error = errno ? errno : EIO;
        return false;
    }
    return record_header(record_, "zulctl", ZULAN_VERSION, port, sv, sc, mv, mc) == 0 && next_part(now);
}

bool Readings::next_part(double now) {
    // fclose writes out what is still buffered, so a full disk may show only here. An earlier
    // error is not overwritten, as error() gives the first.
    if (record_.file && std::fclose(record_.file) != 0 && !record_.error)
        record_.error = errno ? errno : EIO;
    record_.file = nullptr;
    if (record_.error)
        return false;
    ++part_;
    record_.path = name(part_);
    record_.good_bytes = 0;
    record_.file = files::open_private(record_.path, false);
    if (!record_.file) {
        record_.error = errno ? errno : EIO;
        return false;
    }
    part_since_ = now;
    // After the step to the new number: the part just finished may now be dropped, and the new one
    // is protected as current.
    prune(now);
    return true;
}

// Before a row or a note: the next part when this one has its share of a bound.
bool Readings::ready(double now) {
    // part_ is below 1 until begin has written the header and gone on, so no row can land in the
    // header's file.
    if (!is_open() || part_ < 1 || record_.error)
        return false;
    // A bound of 1048576 bytes gives parts of 65536. 0 means no bound on size, and then only age
    // moves on to the next part.
    const uint64_t part_bytes = max_bytes_ ? std::max(min_part_bytes, max_bytes_ / pieces) : 0;
    const bool full = part_bytes && static_cast<uint64_t>(record_.good_bytes) >= part_bytes;
    // A part is dropped whole, so short parts let old readings go in small steps. With keep_s_ at
    // 86400 a part lasts 5400 s, even when few rows come.
    if ((full || now - part_since_ >= keep_s_ / pieces) && !next_part(now))
        return false;
    if (now - last_prune_ >= prune_every_s)
        prune(now);
    return true;
}

// ready goes first because it may put a new file into record_; the row then belongs to that one.
bool Readings::reading(const Reading& x, double now) { return ready(now) && record_reading(record_, x) == 0; }

bool Readings::note(const std::string& text, double now) { return ready(now) && record_note(record_, text) == 0; }

void Readings::prune(double now) {
    if (!is_open())
        return;
    last_prune_ = now;
    std::vector<Kept> kept = listed(folder_);
    const auto current = [&](const Kept& k) { return k.run == run_ && k.part >= part_; };
    const auto drop = [&](size_t i) {
        std::error_code ec;
        // A removal that fails is not reported. The entry leaves this list only, and the next
        // prune finds the file in the folder again.
        fs::remove(kept[i].path, ec);
        kept.erase(kept.begin() + static_cast<long>(i));
    };
    // Walked from the end, so that an erase moves only entries already seen. The last write stands
    // for the newest reading: a part goes when even that is older than keep_s_.
    for (size_t i = kept.size(); i-- > 0;)
        if (kept[i].part > 0 && !current(kept[i]) && kept[i].written_unix_s < now - keep_s_)
            drop(i);
    if (max_bytes_) {
        uint64_t total = 0;
        for (const Kept& k : kept)
            total += k.size;
        // Oldest first, until the total fits. Headers and the current part count in the total but
        // are stepped over. After a drop, i already points at the next entry. With a bound of 100
        // and a header of 10 followed by parts of 60 and 50, the 60 goes and 60 remain.
        for (size_t i = 0; total > max_bytes_ && i < kept.size();) {
            if (kept[i].part == 0 || current(kept[i])) {
                ++i;
                continue;
            }
            total -= kept[i].size;
            drop(i);
        }
    }
    // A header whose rows have all gone goes with them (not this run's).
    for (size_t i = kept.size(); i-- > 0;) {
        // The sort puts a run's rows right behind its header, so looking at the next entry is
        // enough.
        const bool rows = i + 1 < kept.size() && kept[i + 1].run == kept[i].run;
        if (kept[i].part == 0 && kept[i].run != run_ && !rows)
            drop(i);
    }
}

std::vector<http::Part> Readings::parts() const {
    std::vector<http::Part> out;
    if (!is_open())
        return out;
    const std::vector<Kept> kept = listed(folder_);
    for (size_t i = 0; i < kept.size(); ++i) {
        const Kept& k = kept[i];
        http::Part p;
        p.path = k.path;
        p.size = k.size;
        out.push_back(p);
        // Rows start at part 1, so a header followed by part 3 means that 1 and 2 were dropped.
        // The note goes between the header and those rows.
        const bool first_rows_gone = k.part == 0 && i + 1 < kept.size() && kept[i + 1].run == k.run && kept[i + 1].part > 1;
        if (first_rows_gone) {
            http::Part n;
            n.text = max_bytes_ ? "# earlier readings of this run were dropped: the page keeps the last day, at most " +
                                      std::to_string(max_bytes_) + " bytes\n"
                                : std::string("# earlier readings of this run were dropped: the page keeps the last day\n");
            out.push_back(n);
        }
    }
    return out;
}

void Readings::close() {
    // The record is closed before the lock is given up, so that no other server takes the folder
    // while this one still writes. Resetting record_ also clears error().
    record_close(record_);
    record_ = Record{};
    files::unlock_file(lock_);
    lock_ = -1;
    part_ = -1;
}

} // namespace web
