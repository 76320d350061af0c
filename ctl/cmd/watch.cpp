// SPDX-License-Identifier: GPL-3.0-or-later
// watch and log: readings at an interval, as lines or as CSV rows.
#include "ctl/cmd/commands.h"

#include "ctl/cmd/link.h"
#include "ctl/say.h"
#include "protocol/RECORD.h"

#include "version.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The time the next reading is due: on a fixed schedule from the start, so readings do not
// drift; a reading that took longer than the interval is followed at once.
double next_due(double start, double interval, long& k, double now) {
    ++k;
    double due = start + k * interval;
    if (due < now) {
        k = static_cast<long>((now - start) / interval);
        due = now;
    }
    return due;
}

// Waits for the next reading; false when the command is to end (its duration is over, or a
// stop was asked).
bool wait_next(const Args& a, double start, double interval, long& k) {
    const double now = steady_now();
    if (a.duration_s > 0 && now - start >= a.duration_s)
        return false;
    if (interval <= 0)
        return true;
    const double due = next_due(start, interval, k, now);
    // The next reading would come after the end: the command ends at its end.
    if (a.duration_s > 0 && due - start > a.duration_s) {
        nap(start + a.duration_s - now);
        return false;
    }
    return nap(due - now);
}

} // namespace

int cmd_watch(const Args& a) {
    Session s(a, true);
    if (const int r = s.open())
        return r;
    // Its readings would go nowhere: nothing is begun.
    if (output_closed())
        return output_failed(EBADF);
    if (!s.begin())
        return s.end(EXIT_LOST);
    Supply& z = s.supply();
    const double interval = a.interval_s < 0 ? 1.0 : a.interval_s;
    const double start = steady_now();
    long taken = 0, k = 0;
    int code = EXIT_DONE;
    int misses = 0;
    // CSV: the log's writer on standard output, its header first.
    Record rec;
    const bool csv = a.format == "csv";
    if (csv) {
        take_set_point(z);
        record_open(rec, "-", z);
        if (record_header(rec, z, "zulctl", ZULAN_VERSION, a.simulate ? "simulated supply" : port_path(a)))
            return s.end(output_failed(rec.error));
    }
    while (!stop_requested()) {
        if (take_reading(z, 1)) {
            misses = 0;
            const double t = steady_now() - start;
            const bool ok = csv ? record_row(rec, z) == 0
                                : put_line(a.format == "json" ? reading_json(z, unix_now()) : reading_text(z, t));
            if (!ok) {
                code = csv ? output_failed(rec.error) : unwritten_code();
                break;
            }
            if (a.count && ++taken >= a.count)
                break;
        } else if (z.device_lost() || ++misses >= 10) {
            code = fail(EXIT_LOST, "no reading from the supply");
            break;
        }
        if (!wait_next(a, start, interval, k))
            break;
    }
    return s.end(code);
}

namespace {

// --append: FILE's header must be zulctl's, for the same port, with the same columns (a CSV
// log) or keys (a JSON Lines log). 0 with rec open at its end, else the exit code after one
// line.
int open_for_append(Record& rec, const std::string& file, const std::string& port, bool json, const Supply& z) {
    const std::string columns = json ? "JSON Lines" : RECORD_COLUMNS;
    FILE* f = std::fopen(file.c_str(), "r+");
    if (!f)
        return fail(EXIT_OPEN, file + ": " + std::strerror(errno));
    char line[512];
    bool ours = false, same_port = false, same_columns = false;
    for (int n = 0; n < 8 && std::fgets(line, sizeof line, f); ++n) {
        std::string l = line;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        if (json) {
            // The header object: {"program":"zulctl","version":...,"port":PORT,...}.
            ours = n == 0 && l.rfind("{\"program\":\"zulctl\",", 0) == 0;
            same_port = ours && l.find(",\"port\":" + json_string(port) + ",") != std::string::npos;
            same_columns = ours && l.find("\"voltage_max_V\":") != std::string::npos;
            break;
        }
        if (n == 0)
            ours = l.rfind("# zulctl ", 0) == 0;
        if (l == "# port " + port)
            same_port = true;
        if (l == columns) {
            same_columns = true;
            break;
        }
    }
    if (!ours || !same_port || !same_columns) {
        std::fclose(f);
        return fail(EXIT_USAGE, file + ": not a zulctl log of " + port + " with the columns " + columns +
                                    "; nothing appended");
    }
    // A last line cut short (a crash in the middle of a row) ends before the new lines.
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    if (size > 0) {
        std::fseek(f, size - 1, SEEK_SET);
        const int last = std::fgetc(f);
        std::fseek(f, 0, SEEK_END);
        if (last != '\n')
            std::fputc('\n', f);
    }
    rec = Record{};
    rec.file = f;
    rec.path = file;
    rec.good_bytes = std::ftell(f);
    rec.last_reading = z.readings_taken;
    rec.header_done = true;
    rec.json = json;
    return 0;
}

} // namespace

int cmd_log(const Args& a) {
    const std::string& file = a.words[0];
    if (a.append && file == "-")
        return usage_error("log -: --append needs a FILE");
    Session s(a, true);
    if (const int r = s.open())
        return r;
    const std::string port = a.simulate ? "simulated supply" : port_path(a);
    // The file only once the supply answered: a port that fails leaves an old log alone.
    Supply& z = s.supply();
    Record rec;
    if (a.append) {
        if (const int r = open_for_append(rec, file, port, a.format == "json", z))
            return r;
    } else if (file == "-" && output_closed()) {
        return output_failed(EBADF);
    } else if (const int e = record_open(rec, file, z)) {
        return fail(EXIT_OPEN, file + ": " + std::strerror(e));
    }
    rec.json = a.format == "json";
    if (!s.begin()) {
        record_close(rec);
        return s.end(EXIT_LOST);
    }
    take_set_point(z);
    const double interval = a.interval_s < 0 ? 1.0 : a.interval_s;
    int e = 0;
    if (a.append) {
        char sp[96];
        std::snprintf(sp, sizeof sp, "set-point %.1f V %.2f A", volts(z.SVOLT), amperes(z.SCURR));
        e = record_note(rec, "appended by zulctl " + std::string(ZULAN_VERSION) + ", start " + iso_time_now() +
                                 ", time_s from here");
        if (!e)
            e = record_note(rec, sp);
        rec.start_s = steady_now();
    } else {
        e = record_header(rec, z, "zulctl", ZULAN_VERSION, port);
    }
    const double start = steady_now();
    auto at = [&] { return steady_now() - rec.start_s; };
    long k = 0, rows = 0;
    bool lost = false, silent = false;
    int misses = 0;
    double first_miss = 0;
    char note_text[160];
    uint32_t returns = z.supply_returns;
    while (!e && !s.stopping()) {
        if (z.device_lost()) {
            if (!lost) {
                std::snprintf(note_text, sizeof note_text, "device lost at %.3f s (%s)", at(), port.c_str());
                e = record_note(rec, note_text);
                lost = true;
            }
            if (a.duration_s > 0 && steady_now() - start >= a.duration_s)
                break;
            nap(0.05);   // the device is opened again by the serial layer when it is back
            continue;
        }
        if (lost) {
            std::snprintf(note_text, sizeof note_text, "device back at %.3f s", at());
            e = record_note(rec, note_text);
            lost = false;
            k = static_cast<long>((steady_now() - start) / (interval > 0 ? interval : 1));
        }
        const uint32_t before = z.readings_taken;
        const double asked = at();
        z.GETD();
        if (z.supply_returns != returns) {
            // A supply back after a loss may be another one: it was probed again at once.
            returns = z.supply_returns;
            std::snprintf(note_text, sizeof note_text, "supply probed again at %.3f s: limits %.1f V %.2f A", at(),
                          volts(z.VOLTMAX), amperes(z.CURRMAX));
            e = record_note(rec, note_text);
        }
        if (z.readings_taken != before) {
            if (silent) {
                std::snprintf(note_text, sizeof note_text, "answers again at %.3f s", at());
                e = record_note(rec, note_text);
                silent = false;
            }
            misses = 0;
            if (!e && !(e = record_row(rec, z)))
                ++rows;
        } else if (!z.device_lost()) {
            if (misses++ == 0)
                first_miss = asked;
            if (misses == 3 && !silent) {
                // The silence began with the first reading that did not come.
                std::snprintf(note_text, sizeof note_text, "no answer since %.3f s", first_miss);
                e = record_note(rec, note_text);
                silent = true;
            }
        }
        if (!e && !wait_next(a, start, interval, k))
            break;
    }
    if (e) {
        // A reader that went away (zulctl log - | head) ends the log as its end would.
        const int code = e == EPIPE && file == "-" ? output_failed(e)
                                                   : fail(EXIT_LOST, (file == "-" ? std::string("standard output") : file) +
                                                                         ": " + std::strerror(e) + "; " +
                                                                         std::to_string(rows) + " rows written");
        record_close(rec);
        return s.end(code);
    }
    if (const int ce = record_close(rec))
        return s.end(fail(EXIT_LOST, file + ": " + std::strerror(ce)));
    // The log rode out lost devices: only one lost at the end counts.
    return s.end(EXIT_DONE);
}
