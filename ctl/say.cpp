// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/say.h"

#include "protocol/RECORD.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

bool json_errors = false;
bool stdout_closed = false;   // at the start: /dev/null took its place
bool reader_gone = false;     // a write to standard output met a closed pipe

// One line on stderr; a failed write has nowhere else to be told.
void to_stderr(const std::string& line) {
    if (std::fputs(line.c_str(), stderr) >= 0)
        std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace

void json_messages(bool on) { json_errors = on; }

// Hands the code back, so a caller can tell the error and return in one statement.
int fail(int code, const std::string& text) {
    if (json_errors)
        to_stderr("{\"error\":" + json_string(text) + ",\"exit_code\":" + std::to_string(code) + "}");
    else
        to_stderr("zulctl: " + text);
    return code;
}

int usage_error(const std::string& what) { return fail(EXIT_USAGE, what + "; try --help"); }

void note(const std::string& text) {
    if (json_errors)
        to_stderr("{\"note\":" + json_string(text) + "}");
    else
        to_stderr("zulctl: " + text);
}

void output_closed_at_start() { stdout_closed = true; }
bool output_closed() { return stdout_closed; }

// A reader that closed the pipe, as head does, has what it wanted: that ends quietly with
// EXIT_DONE. Any other error is told and gives EXIT_LOST.
int output_failed(int err) {
    if (err == EPIPE) {
        reader_gone = true;
        return EXIT_DONE;
    }
    return fail(EXIT_LOST, stdout_closed ? std::string("standard output is closed: the output is lost")
                                         : std::string("standard output: ") + std::strerror(err ? err : EIO));
}

// Asked after put_line gave false; put_line has already told the error, so only the code is left
// to choose.
int unwritten_code() { return reader_gone ? EXIT_DONE : EXIT_LOST; }

bool put_line(const std::string& line) {
    // /dev/null would take the text without an error, so the closed stream has to be remembered
    // and tested here.
    if (stdout_closed) {
        output_failed(EBADF);
        return false;
    }
    // Cleared so that an older error is not told as this one; if none is set, output_failed falls
    // back to EIO.
    errno = 0;
    if (std::fputs(line.c_str(), stdout) < 0 || std::fputc('\n', stdout) < 0 || std::fflush(stdout) != 0) {
        output_failed(errno);
        return false;
    }
    return true;
}

std::string iso_time(double unix_seconds) {
    // floor and not a cast, so times before 1970 come out right: -0.25 gives second -1 and 750 ms,
    // 23:59:59.750. Milliseconds are cut off, not rounded, so they do not reach 1000.
    const double whole = std::floor(unix_seconds);
    const time_t t = static_cast<time_t>(whole);
    int ms = static_cast<int>((unix_seconds - whole) * 1000);
    ms = ms < 0 ? 0 : ms > 999 ? 999 : ms;
    tm u{};
    gmtime_r(&t, &u);
    char b[80];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday,
                  u.tm_hour, u.tm_min, u.tm_sec, ms);
    return b;
}

double unix_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double steady_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}
