// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/RECORD.h"


#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

// Writes supply readings as CSV or JSON lines and integrates charge and energy along the way.
// record_open comes first because it resets the Record; a header then restarts the clock, and
// readings and notes follow until record_close. All output goes through put_line, which keeps the
// first error in the Record, so after a failure later calls write nothing and return that same
// error. The column names must keep the order of the CSV row in record_reading.
const char RECORD_COLUMNS[] = "time_s,time_utc,voltage_V,current_A,power_W,mode,running,charge_Ah,energy_Wh";

namespace {

// The steady clock is not moved when the system time is set, so intervals between readings stay
// right.
double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The unit places the implied decimal point: "125" with 0.1 is 12.5 V, with 0.01 it is 1.25 A.
double code_value(const char* code, double unit) { return std::atof(code) * unit; }

// Writes one whole line and flushes it. A line the disk took only in part is cut off again,
// so the file always ends with a complete line.
int put_line(Record& r, const std::string& line) {
    if (r.error)
        return r.error;
    if (!r.file)
        return r.error = EBADF;
    // Cleared first, so that a failure which sets no errno is reported as EIO and not as some
    // older error.
    errno = 0;
    const bool ok = std::fputs(line.c_str(), r.file) >= 0 && std::fflush(r.file) == 0;
    if (ok) {
        // Counts only complete lines, which makes it the length to cut back to after a failed
        // write.
        r.good_bytes += static_cast<long long>(line.size());
        return 0;
    }
    // Saved before the cleanup below, which may change errno.
    r.error = errno ? errno : EIO;
    std::clearerr(r.file);
    // Standard output has an empty path and cannot be cut back.
    if (!r.path.empty()) {
        std::error_code ec;
        std::filesystem::resize_file(r.path, static_cast<uintmax_t>(r.good_bytes), ec);
    }
    return r.error;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    // Text past 255 characters is cut.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// The wall time of a steady-clock instant, ISO 8601 in UTC with milliseconds.
std::string utc_of(double steady_s) {
    using namespace std::chrono;
    // The instant's age is subtracted from the present wall time: a reading taken 2 s ago gets now
    // minus 2 s.
    const double wall = duration<double>(system_clock::now().time_since_epoch()).count() - (steady_seconds() - steady_s);
    const std::time_t whole = static_cast<std::time_t>(wall);
    int ms = static_cast<int>((wall - static_cast<double>(whole)) * 1000);
    // Kept within 0 to 999 so the fraction always has three digits.
    ms = ms < 0 ? 0 : ms > 999 ? 999 : ms;
    std::tm u{};
    gmtime_r(&whole, &u);
    char date[40];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &u);
    return format("%s.%03dZ", date, ms);
}

} // namespace

std::string iso_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local = *std::localtime(&now);
    char date[40], zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);   // +hhmm
    std::string z = zone;
    // "+0200" becomes "+02:00"; a zone of another length is left as it is.
    if (z.size() == 5)
        z.insert(3, ":");
    return std::string(date) + z;
}

int record_open(Record& r, const std::string& path, const Supply& supply) {
    // Everything is reset, json included, so the output form must be chosen after this call.
    r = Record{};
    if (path == "-") {
        r.file = stdout;
    } else {
        r.file = std::fopen(path.c_str(), "w");
        if (!r.file)
            return errno ? errno : EIO;
        r.path = path;
    }
    r.start_s = steady_seconds();
    // A reading taken before the opening counts as already seen, so the first row waits for a
    // fresh one.
    r.last_reading = supply.readings_taken;
    return 0;
}

int record_header(Record& r, const Supply& supply, const char* program, const char* version,
                  const std::string& port) {
    return record_header(r, program, version, port, code_value(supply.SVOLT, 0.1), code_value(supply.SCURR, 0.01),
                         code_value(supply.VOLTMAX, 0.1), code_value(supply.CURRMAX, 0.01));
}

int record_header(Record& r, const char* program, const char* version, const std::string& port, double sv, double sc,
                  double mv, double mc) {
    std::string h;
    if (r.json) {
        h = "{\"program\":" + json_string(program) + ",\"version\":" + json_string(version) +
            ",\"port\":" + json_string(port) + ",\"start\":" + json_string(iso_time_now()) +
            format(",\"voltage_set_V\":%.1f,\"current_set_A\":%.2f,\"voltage_max_V\":%.1f,\"current_max_A\":%.2f}\n",
                   sv, sc, mv, mc);
    } else {
        h = format("# %s %s\n", program, version);
        h += "# port " + port + "\n";
        h += "# start " + iso_time_now() + "\n";
        h += format("# set-point %.1f V %.2f A\n", sv, sc);
        h += format("# limits %.1f V %.2f A\n", mv, mc);
        h += std::string(RECORD_COLUMNS) + "\n";
    }
    // Set even if the write below fails; the failure shows in the returned error.
    r.header_done = true;
    r.start_s = steady_seconds();   // time_s counts from the start the header names
    return put_line(r, h);
}

int record_row(Record& r, const Supply& supply) {
    // Without a new reading no row is written, but an earlier write error is still returned.
    if (supply.readings_taken == r.last_reading)
        return r.error;
    r.last_reading = supply.readings_taken;
    Reading x;
    x.volts = code_value(supply.NormData.volt, 0.1);
    x.amperes = code_value(supply.NormData.curr, 0.01);
    // The low bit and the size of mode are read separately: 3 is constant current with a program
    // running.
    x.constant_current = supply.NormData.mode % 2 != 0;
    x.running = supply.NormData.mode >= 2;
    return record_reading(r, x);
}

int record_reading(Record& r, const Reading& x) {
    const double t = steady_seconds() - r.start_s;
    const double v = x.volts, i = x.amperes;
    // Trapezoid rule: 1 A rising to 3 A over 1800 s adds 2 A times 0.5 h, 1 Ah. The first reading
    // has no predecessor and adds nothing.
    if (r.have_last && t > r.last_t) {
        const double hours = (t - r.last_t) / 3600.0;
        r.charge_Ah += (r.last_i + i) / 2 * hours;
        r.energy_Wh += (r.last_v * r.last_i + v * i) / 2 * hours;
    }
    r.have_last = true;
    r.last_t = t;
    r.last_v = v;
    r.last_i = i;
    const char* mode = x.constant_current ? "CC" : "CV";
    const int running = x.running ? 1 : 0;
    // Rebuilt from the same t, so time_s and time_utc name one instant.
    const std::string utc = utc_of(r.start_s + t);
    if (r.json)
        return put_line(r, format("{\"time_s\":%.3f,\"time_utc\":\"%s\",\"voltage_V\":%.1f,\"current_A\":%.2f,"
                                  "\"power_W\":%.3f,\"mode\":\"%s\",\"running\":%s,\"charge_Ah\":%.6f,"
                                  "\"energy_Wh\":%.6f}\n",
                                  t, utc.c_str(), v, i, v * i, mode, running ? "true" : "false", r.charge_Ah,
                                  r.energy_Wh));
    return put_line(r, format("%.3f,%s,%.1f,%.2f,%.3f,%s,%d,%.6f,%.6f\n", t, utc.c_str(), v, i, v * i, mode, running,
                              r.charge_Ah, r.energy_Wh));
}

int record_note(Record& r, const std::string& text) {
    // A note breaks the integration: the next reading starts a new interval, and nothing is added
    // for the time across the note.
    r.have_last = false;
    return put_line(r, r.json ? "{\"note\":" + json_string(text) + "}\n" : "# " + text + "\n");
}

int record_close(Record& r) {
    int e = r.error;
    // Closing can still fail on buffered data, but an earlier error takes precedence. Standard
    // output is left open.
    if (r.file && r.file != stdout && std::fclose(r.file) != 0 && !e)
        e = errno ? errno : EIO;
    // A second close then does nothing more than return the stored error.
    r.file = nullptr;
    return e;
}
