// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/cmd/link.h"

#include "platform/console.h"
#include "platform/serline.h"
#include "platform/wakeup.h"
#include "protocol/RECORD.h"
#include "sim/zulsim.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

std::atomic<bool> catching{false};
std::atomic<int> stops{0};

wakeup::Event& stop_event() {
    static wakeup::Event event;
    return event;
}

int on_break() {
    if (!catching.load())
        return 0;
    const int n = stops.fetch_add(1) + 1;
    // A line still being opened (a name looked up) has had nothing sent: no need to wait.
    serline::cut_opens();
    if (n == 1) {
        stop_event().set();
        return 1;   // the command ends itself after what it is doing
    }
    if (n == 2) {
        // The command must end now: every wait ends at once, so the command in progress is
        // finished without its echoes and ENDS follows at once.
        serline::cut_waits();
        return 1;
    }
    note("stopped at once by a third signal; the device let go as it was");
    return 0;
}

std::vector<std::string> sim_args;   // --sim-NAME options for the simulated supply

std::string start_simulated_supply() { return zulsim::start_in_process(sim_args, "--sim-"); }

// While a one-shot command opens its port, what the line tells is the error it ends with
// (one line, {"error":...} with --json), not a note beside it.
bool opening = false;
std::string open_error;

void tell_line(const serline::Error& e) {
    if (opening && open_error.empty())
        open_error = e.text;
    else
        note(e.text);
}

const char* signal_name(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "a signal";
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

serline::Endpoint endpoint_of(const Args& a) {
    if (a.simulate) {
        sim_args = a.sim_args;
        return {"", &start_simulated_supply};
    }
    return {port_path(a)};
}

void install_line_teller() { serline::set_teller(&tell_line); }

int open_and_probe(const Args& a, Supply& supply) {
    install_line_teller();
    supply.port.lead_to(endpoint_of(a));
    // The probe's progress mark goes where it does not mix with the command's output.
    console::print_to_stderr();
    // A command whose first byte gets no echo has found nobody: it fails after one echo
    // wait, not one for each of its bytes. No command waits out the design's fixed waits.
    supply.give_up_at_first_lost_echo(true);
    supply.end_waits_at_reply(true);
    Welcome again;
    again.sess = true;
    supply.set_welcome(again);
    catch_stop(true);
    opening = true;
    const int opened = supply.port.setup(1, 9600, 0, 8, 1);
    opening = false;
    if (opened != 0)
        return fail(EXIT_OPEN, open_error.empty() ? port_path(a) + ": cannot be opened" : open_error);
    if (!open_error.empty())
        note(open_error);
    for (int attempt = 0; attempt < 3 && !stop_requested(); ++attempt)
        if (supply.GMAX() == 0)
            return EXIT_DONE;
    if (stop_requested())
        return EXIT_DONE;   // the command's end says so
    return fail(EXIT_NO_SUPPLY,
                (a.simulate ? std::string("simulated supply") : port_path(a)) + ": no supply answered (3 probes)");
}

int exchange_failed(Session& s, const std::string& word, const std::string& rest) {
    const int16_t e = s.supply().last_exchange;
    const std::string tail = rest.empty() ? "" : "; " + rest;
    if (e == EXCHANGE_NO_ECHO)
        return s.end(fail(EXIT_LOST, "the supply did not answer " + word + tail));
    return s.end(fail(e == EXCHANGE_NOT_SENT ? EXIT_REFUSED : EXIT_LOST, word + ": " + exchange_failure(e) + tail));
}

int Session::open() { return open_and_probe(a_, supply_); }

bool Session::begin() {
    if (stopping())
        return false;
    began_ = true;
    if (supply_.SESS() == EXCHANGE_OK)
        return true;
    // A signal that cut SESS short is the end's to tell, in its one line.
    if (!stop_requested())
        fail(EXIT_LOST, "the supply did not answer SESS; nothing sent");
    return false;
}

int Session::start() {
    if (const int r = open())
        return r;
    return begin() ? EXIT_DONE : end(EXIT_LOST);
}

bool Session::stopping() const { return stop_requested(); }

int Session::end(int code) {
    bool stopped = stop_requested() && !stop_is_end_;
    // A command cut short is finished before anything else is sent.
    supply_.end_cut_command();
    if (stop_hurried()) {
        // The command in progress is finished: the way out gets its echoes again, briefly.
        serline::restore_waits();
        supply_.hurry_way_out(true);
    }
    // After a signal its one line says everything; else each failure has its own.
    bool stop_tried = false, stop_sent = false, ends_sent = false;
    if (began_) {
        if (stopped && run_) {
            stop_tried = true;
            stop_sent = supply_.STOP() == EXCHANGE_OK;
            if (!stop_sent && code == EXIT_DONE && !stopped)
                code = fail(EXIT_LOST, "the supply did not answer STOP: the program may still run");
        }
        if (!a_.stay_remote) {
            ends_sent = supply_.ENDS() == EXCHANGE_OK;
            // A signal during ENDS (its echo waits cut) is the cause, told in the stop's line.
            if (!ends_sent && code == EXIT_DONE && !(stop_requested() && !stop_is_end_))
                code = fail(EXIT_LOST, "the supply did not answer ENDS: it may still be under remote control");
        }
    }
    // A signal that came during the end itself is told as any other.
    if (!stopped && code == EXIT_DONE && stop_requested() && !stop_is_end_)
        stopped = true;
    if (code == EXIT_DONE && !stopped && supply_.device_lost())
        code = fail(EXIT_LOST, "the device was lost");
    // Once stopped, a signal that comes late (a second one, its watcher slow) must not end
    // the program before its line says why: still caught, it only hurries what is left.
    if (!stopped)
        catch_stop(false);
    if (stopped) {
        const int sig = console::break_signal();
        std::string done;
        if (stop_tried)
            done = stop_sent ? "STOP" : "STOP not answered";
        if (began_ && !a_.stay_remote)
            done += std::string(done.empty() ? "" : " and ") + (ends_sent ? "ENDS sent" : "ENDS not answered");
        else if (!began_)
            done = "nothing sent";
        else if (!done.empty() && run_)
            done += " sent";
        std::string how = std::string("stopped by ") + signal_name(sig);
        if (stop_hurried())
            how += " (twice: the command in progress was finished at once)";
        return fail(128 + (sig > 0 ? sig : SIGTERM),
                    how + (done.empty() ? "" : " (" + done + ")") + (undone_.empty() ? "" : "; " + undone_));
    }
    return code;
}

bool take_reading(Supply& z, int tries) {
    for (int i = 0; i < tries; ++i) {
        const uint32_t before = z.readings_taken;
        z.GETD();
        if (z.readings_taken != before)
            return true;
        if (z.device_lost() || stop_hurried())
            return false;
    }
    return false;
}

bool take_set_point(Supply& z) {
    for (int i = 0; i < 3; ++i) {
        z.SVOLT[0] = z.SCURR[0] = 0;
        z.GEEP();
        if (std::strlen(z.SVOLT) == 3 && std::strlen(z.SCURR) == 3)
            return true;
        if (z.device_lost() || stop_hurried())
            return false;
    }
    return false;
}

void install_break_handler() { console::set_break_handler(&on_break); }
void catch_stop(bool on) { catching.store(on); }
bool stop_requested() { return stops.load() > 0; }
bool stop_hurried() { return stops.load() > 1; }
int stop_handle() { return stop_event().handle(); }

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

std::string reading_text(const Supply& z, double t) {
    const double v = volts(z.NormData.volt), i = amperes(z.NormData.curr);
    char line[128];
    std::snprintf(line, sizeof line, "%9.3f s  %5.1f V  %5.2f A  %7.3f W  %s%s", t, v, i, v * i,
                  mode_name(z.NormData.mode), z.NormData.mode >= 2 ? "  program running" : "");
    return line;
}

std::string reading_json(const Supply& z, double t) {
    const double v = volts(z.NormData.volt), i = amperes(z.NormData.curr);
    char line[256];
    std::snprintf(line, sizeof line,
                  "{\"t\":%.3f,\"time\":\"%s\",\"voltage_V\":%.1f,\"current_A\":%.2f,\"power_W\":%.3f,"
                  "\"mode\":\"%s\",\"running\":%s}",
                  t, iso_time(t).c_str(), v, i, v * i, mode_name(z.NormData.mode),
                  z.NormData.mode >= 2 ? "true" : "false");
    return line;
}

int max_code(const Supply& z, int type) {
    const int m = std::atoi(type == 1 ? z.VOLTMAX : z.CURRMAX);
    return m > 0 ? m : 999;
}
