// watch and log: readings at an interval, as lines or as CSV rows.
#include "ctl/commands.h"

#include "ctl/link.h"
#include "protocol/COMPORT.h"
#include "protocol/RECORD.h"

#include "version.h"

#include <cstdio>
#include <cstring>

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
    return interval <= 0 || nap(next_due(start, interval, k, now) - now);
}

} // namespace

int cmd_watch(const Args& a) {
    if (const int r = open_and_probe(a))
        return r;
    begin_session();
    catch_stop(true);
    const double interval = a.interval_s < 0 ? 1.0 : a.interval_s;
    const double start = steady_now();
    long taken = 0, k = 0;
    int code = EXIT_DONE;
    int misses = 0;
    while (!stop_requested()) {
        if (take_reading(1)) {
            misses = 0;
            const double t = steady_now() - start;
            if (!put_line(a.json ? reading_json(unix_now()) : reading_text(t))) {
                code = EXIT_LOST;
                break;
            }
            if (a.count && ++taken >= a.count)
                break;
        } else if (device_lost() || ++misses >= 10) {
            std::fprintf(stderr, "zulctl: no reading from the supply\n");
            code = EXIT_LOST;
            break;
        }
        if (!wait_next(a, start, interval, k))
            break;
    }
    catch_stop(false);
    return end_session(a, code);
}

int cmd_log(const Args& a) {
    const std::string& file = a.words[0];
    Record rec;
    if (const int e = record_open(rec, file)) {
        std::fprintf(stderr, "zulctl: %s: %s\n", file.c_str(), std::strerror(e));
        return EXIT_OPEN;
    }
    if (const int r = open_and_probe(a))
        return r;
    begin_session();
    take_set_point();
    const std::string port = a.simulate ? "simulated supply" : port_path(a);
    catch_stop(true);
    const double interval = a.interval_s < 0 ? 1.0 : a.interval_s;
    int e = record_header(rec, "zulctl", ZULAN_VERSION, port);
    const double start = steady_now();
    long k = 0, rows = 0;
    bool lost = false, silent = false;
    int misses = 0;
    char note[160];
    while (!e && !stop_requested()) {
        if (device_lost()) {
            if (!lost) {
                std::snprintf(note, sizeof note, "device lost at %.3f s (%s)", steady_now() - start, port.c_str());
                e = record_note(rec, note);
                lost = true;
            }
            nap(0.05);   // the device is opened again by the serial layer when it is back
            continue;
        }
        if (lost) {
            std::snprintf(note, sizeof note, "device back at %.3f s", steady_now() - start);
            e = record_note(rec, note);
            lost = false;
            k = static_cast<long>((steady_now() - start) / (interval > 0 ? interval : 1));
        }
        const uint32_t before = readings_taken;
        GETD();
        if (readings_taken != before) {
            if (silent) {
                std::snprintf(note, sizeof note, "answers again at %.3f s", steady_now() - start);
                e = record_note(rec, note);
                silent = false;
            }
            misses = 0;
            if (!e && !(e = record_row(rec)))
                ++rows;
        } else if (!device_lost() && ++misses == 3 && !silent) {
            std::snprintf(note, sizeof note, "no answer since %.3f s", steady_now() - start);
            e = record_note(rec, note);
            silent = true;
        }
        if (!wait_next(a, start, interval, k))
            break;
    }
    catch_stop(false);
    if (e) {
        std::fprintf(stderr, "zulctl: %s: %s; %ld rows written\n", file == "-" ? "standard output" : file.c_str(),
                     std::strerror(e), rows);
        record_close(rec);
        if (!a.stay_remote)
            ENDS();
        return EXIT_LOST;
    }
    if (const int ce = record_close(rec)) {
        std::fprintf(stderr, "zulctl: %s: %s\n", file.c_str(), std::strerror(ce));
        return end_session(a, EXIT_LOST);
    }
    // The log rode out lost devices: only one lost at the end counts.
    return end_session(a, EXIT_DONE);
}
