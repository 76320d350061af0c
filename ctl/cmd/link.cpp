// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/cmd/link.h"

#include "platform/console.h"
#include "platform/serline.h"
#include "platform/runtime.h"
#include "ctl/value.h"
#include "protocol/CHECKS.h"
#include "protocol/COMPORT.h"
#include "protocol/RECORD.h"
#include "serial/SERIAL.h"
#include "sim/zulsim.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

std::atomic<bool> catching{false};
std::atomic<int> stops{0};

int on_break() {
    if (catching.load() && stops.fetch_add(1) == 0)
        return 1;   // the command ends itself after what it is doing
    return 0;
}

std::vector<std::string> sim_args;   // --sim-NAME options for the simulated supply

std::string start_simulated_supply() { return zulsim::start_in_process(sim_args, "--sim-"); }

void tell_line(const serline::Error& e) {
    std::fprintf(stderr, "zulctl: %s\n", e.text.c_str());
    std::fflush(stderr);
}

} // namespace

std::string port_path(const Args& a) {
    if (!a.port.empty())
        return a.port;
    for (const char* name : {"ZULAN_PORT", "ZULAN_COM1"})
        if (const char* v = std::getenv(name); v && *v)
            return v;
    return "/dev/ttyS0";
}

namespace {
int16_t with_gmax() {
    expect_reply(2, 5);
    const int16_t r = GMAX();
    expect_reply(0);
    return r;
}
} // namespace

int open_and_probe(const Args& a) {
    // The serial class's COM1 is the line given: a device, tcp://HOST:PORT, or the simulated
    // supply.
    serline::set_teller(&tell_line);
    if (a.simulate) {
        sim_args = a.sim_args;
        serial::give_line(1, {"", &start_simulated_supply});
    } else {
        serial::give_line(1, {port_path(a)});
    }
    // The probe's progress mark goes where it does not mix with the command's output.
    console::print_to_stderr();
    // A command whose first byte gets no echo has found nobody: it fails after one echo
    // wait, not one for each of its bytes.
    give_up_at_first_lost_echo(true);
    if (Ser_Com.setup(1, 9600, 0, 8, 1) != 0)
        return EXIT_OPEN;   // told, in one line
    for (int attempt = 0; attempt < 3; ++attempt)
        if (with_gmax() == 0)
            return EXIT_DONE;
    return fail(EXIT_NO_SUPPLY,
                (a.simulate ? std::string("simulated supply") : port_path(a)) + ": no supply answered (3 probes)");
}

// A look at the line first: it notices a hang-up and opens a lost device again when it is back.
bool device_lost() {
    serline::receive();
    return serline::is_lost();
}

int exchange_failed(Session& s, const std::string& word, const std::string& rest) {
    const int16_t e = last_exchange;
    const std::string tail = rest.empty() ? "" : "; " + rest;
    if (e == EXCHANGE_NO_ECHO)
        return s.end(fail(EXIT_LOST, "the supply did not answer " + word + tail));
    return s.end(fail(e == EXCHANGE_NOT_SENT ? EXIT_REFUSED : EXIT_LOST, word + ": " + exchange_failure(e) + tail));
}

bool echoed(int16_t (*exchange)(), int sent) { return echoed_by(exchange, sent); }

int Session::open() { return open_and_probe(a_); }

bool Session::begin() {
    catch_stop(true);
    if (echoed(&SESS, 5))
        return true;
    fail(EXIT_LOST, "the supply did not answer SESS; nothing sent");
    return false;
}

bool Session::stopping() const { return stop_requested(); }

int Session::end(int code) {
    const bool stopped = stop_requested() && !stop_is_end_;
    if (stopped && run_ && !echoed(&STOP, 5) && code == EXIT_DONE)
        code = fail(EXIT_LOST, "the supply did not answer STOP: the program may still run");
    if (!a_.stay_remote && !echoed(&ENDS, 5) && code == EXIT_DONE)
        code = fail(EXIT_LOST, "the supply did not answer ENDS: it may still be under remote control");
    if (code == EXIT_DONE && device_lost())
        code = fail(EXIT_LOST, "the device was lost");
    catch_stop(false);
    if (stopped) {
        const int sig = console::break_signal();
        const char* name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "a signal";
        std::string done = run_ ? "STOP" : "";
        if (!a_.stay_remote)
            done += done.empty() ? "ENDS" : " and ENDS";
        return fail(128 + (sig > 0 ? sig : SIGTERM),
                    std::string("stopped by ") + name + (done.empty() ? "" : " (" + done + " sent)") +
                        (undone_.empty() ? "" : "; " + undone_));
    }
    return code;
}

namespace {
bool json_errors = false;
}

void json_messages(bool on) { json_errors = on; }

namespace {
// One line on stderr; a failed write has nowhere else to be told.
void to_stderr(const std::string& line) {
    if (std::fputs(line.c_str(), stderr) >= 0)
        std::fputc('\n', stderr);
    std::fflush(stderr);
}
} // namespace

int fail(int code, const std::string& text) {
    if (json_errors)
        to_stderr("{\"error\":" + json_string(text) + ",\"exit_code\":" + std::to_string(code) + "}");
    else
        to_stderr("zulctl: " + text);
    return code;
}

void note(const std::string& text) {
    if (json_errors)
        to_stderr("{\"note\":" + json_string(text) + "}");
    else
        to_stderr("zulctl: " + text);
}

bool take_reading(int tries) {
    for (int i = 0; i < tries; ++i) {
        const uint32_t before = readings_taken;
        with_reply(2, 5, GETD);
        if (readings_taken != before)
            return true;
        if (device_lost())
            return false;
    }
    return false;
}

bool take_set_point() {
    for (int i = 0; i < 3; ++i) {
        SVOLT[0] = SCURR[0] = 0;
        with_reply(3, 5, GEEP);
        if (std::strlen(SVOLT) == 3 && std::strlen(SCURR) == 3)
            return true;
        if (device_lost())
            return false;
    }
    return false;
}

void install_break_handler() { console::set_break_handler(&on_break); }
void catch_stop(bool on) { catching.store(on); }
bool stop_requested() { return stops.load() > 0; }

bool nap(double seconds) {
    const double end = steady_now() + seconds;
    for (;;) {
        if (stop_requested())
            return false;
        const double left = end - steady_now();
        if (left <= 0)
            return true;
        std::this_thread::sleep_for(std::chrono::duration<double>(left < 0.02 ? left : 0.02));
    }
}

std::string iso_time(double unix_seconds) {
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

double volts(const char* code) { return std::atoi(code) / 10.0; }
double amperes(const char* code) { return std::atoi(code) / 100.0; }
const char* mode_name(int mode) { return mode % 2 ? "CC" : "CV"; }

std::string reading_text(double t) {
    const double v = volts(NormData.volt), i = amperes(NormData.curr);
    char line[128];
    std::snprintf(line, sizeof line, "%9.3f s  %5.1f V  %5.2f A  %7.3f W  %s%s", t, v, i, v * i,
                  mode_name(NormData.mode), NormData.mode >= 2 ? "  program running" : "");
    return line;
}

std::string reading_json(double t) {
    const double v = volts(NormData.volt), i = amperes(NormData.curr);
    char line[256];
    std::snprintf(line, sizeof line,
                  "{\"t\":%.3f,\"time\":\"%s\",\"voltage_V\":%.1f,\"current_A\":%.2f,\"power_W\":%.3f,"
                  "\"mode\":\"%s\",\"running\":%s}",
                  t, iso_time(t).c_str(), v, i, v * i, mode_name(NormData.mode), NormData.mode >= 2 ? "true" : "false");
    return line;
}

bool check_value(const std::string& typed, int type, int max_code, char (&code)[4], std::string& why,
                 std::string* rounding) {
    const auto q = type == 1 ? value::VOLTS : value::AMPERES;
    value::Decimal d;
    value::Fault f = value::parse(typed, d);
    int steps = 0;
    if (f == value::OK)
        f = value::level(d, q, max_code, steps);
    if (f != value::OK) {
        why = value::why(f, typed, q, max_code);
        return false;
    }
    std::memcpy(code, value::code_text(steps).c_str(), 4);
    if (rounding) {
        rounding->clear();
        const int places = type == 1 ? 1 : 2;
        // Exact when the typed value has no more places than the step.
        if (!d.digits.empty() && d.exp < -places)
            *rounding = std::string(type == 1 ? "voltage " : "current ") + value::decimal_text(d) +
                        (type == 1 ? " V" : " A") + " rounded to " + value::level_text(steps, q);
    }
    return true;
}

int max_code(int type) {
    const int m = std::atoi(type == 1 ? VOLTMAX : CURRMAX);
    return m > 0 ? m : 999;
}

bool plain_number(const std::string& s, double& v) {
    value::Decimal d;
    if (value::parse(s, d) != value::OK)
        return false;
    v = value::as_double(d);
    return true;
}

bool whole_number(const std::string& s, long cap, long& n) {
    value::Decimal d;
    return value::parse(s, d) == value::OK && value::whole(d, cap, n);
}

bool put_line(const std::string& line) {
    if (std::fputs(line.c_str(), stdout) < 0 || std::fputc('\n', stdout) < 0 || std::fflush(stdout) != 0) {
        fail(EXIT_LOST, std::string("standard output: ") + std::strerror(errno));
        return false;
    }
    return true;
}
