/*
 * Carries a zulctl command to the supply over one serial line and turns what comes back into text,
 * JSON and exit codes. open_and_probe comes first, then begin_session, then the exchanges, and
 * end_session settles the exit code. Replies land in globals: take_reading waits for a new
 * NormData, which reading_text and reading_json format, and take_set_point waits for SVOLT and
 * SCURR. Two atomics carry a break from the handler to loops such as nap. The remaining functions
 * check typed values against the supply's limits before they become three-digit codes.
 */
#include "ctl/link.h"

#include "platform/console.h"
#include "platform/serline.h"
#include "platform/runtime.h"
#include "protocol/CHECKS.h"
#include "protocol/COMPORT.h"
#include "serial/SERIAL.h"
#include "sim/zulsim.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

std::atomic<bool> catching{false};
std::atomic<int> stops{0};

// Returns 1 when the break is taken as a request to stop, else 0. The && keeps a break outside
// catch_stop(true) from being counted, so it does not use up the one request. stops is not set
// back, so a later break gets 0 even after catching is turned on again.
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
    // ZULAN_PORT wins over ZULAN_COM1, and a variable set to an empty text counts as unset.
    for (const char* name : {"ZULAN_PORT", "ZULAN_COM1"})
        if (const char* v = std::getenv(name); v && *v)
            return v;
    return "/dev/ttyS0";
}

int open_and_probe(const Args& a) {
    // The serial class's COM1 is the line given: a device, tcp://HOST:PORT, or the simulated
    // supply.
    serline::set_teller(&tell_line);
    if (a.simulate) {
        // The start function takes no arguments, so its options reach it through this global,
        // filled before the line is given.
        sim_args = a.sim_args;
        serial::give_line(1, {"", &start_simulated_supply});
    } else {
        serial::give_line(1, {port_path(a)});
    }
    // The probe's progress mark goes where it does not mix with the command's output.
    console::print_to_stderr();
    if (Ser_Com.setup(1, 9600, 0, 8, 1) != 0)
        return EXIT_OPEN;   // told, in one line
    // One answered probe is enough. No session has begun at this point, so a failure here returns
    // without ENDS.
    for (int attempt = 0; attempt < 3; ++attempt)
        if (GMAX() == 0)
            return EXIT_DONE;
    std::fprintf(stderr, "zulctl: %s: no supply answered (3 probes)\n",
                 a.simulate ? "simulated supply" : port_path(a).c_str());
    return EXIT_NO_SUPPLY;
}

void begin_session() { SESS(); }

// A look at the line first: it notices a hang-up and opens a lost device again when it is back.
bool device_lost() {
    serline::receive();
    return serline::is_lost();
}

int exchange_failed(const Args& a, const char* word, const char* fields, int16_t e) {
    std::fprintf(stderr, "zulctl: %s%s: %s\n", word, fields, exchange_failure(e));
    return end_session(a, e == EXCHANGE_NOT_SENT ? EXIT_REFUSED : EXIT_LOST);
}

// ENDS goes out whatever the code is. A code that already tells a failure is kept; only EXIT_DONE
// is held against the state of the device and may turn into EXIT_LOST.
int end_session(const Args& a, int code) {
    if (!a.stay_remote)
        ENDS();
    if (code == EXIT_DONE && device_lost()) {
        std::fprintf(stderr, "zulctl: the device was lost\n");
        return EXIT_LOST;
    }
    return code;
}

bool take_reading(int tries) {
    for (int i = 0; i < tries; ++i) {
        // The counter tells a new reply from old values still standing in NormData: only a change
        // during GETD counts as a reading.
        const uint32_t before = readings_taken;
        GETD();
        if (readings_taken != before)
            return true;
        if (device_lost())
            return false;
    }
    return false;
}

bool take_set_point() {
    for (int i = 0; i < 3; ++i) {
        // Emptied before each try, so a setting from an earlier exchange cannot pass the length
        // test below.
        SVOLT[0] = SCURR[0] = 0;
        GEEP();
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
        // Sleeps at most 20 ms at a time, so a stop is noticed soon: a nap of 0.25 s takes about
        // 13 steps. The end is fixed on the steady clock, so long steps do not add up and a change
        // of the system time does not matter.
        std::this_thread::sleep_for(std::chrono::duration<double>(left < 0.02 ? left : 0.02));
    }
}

double unix_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double steady_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Code "120" is 12.0 V; for amperes, "150" is 1.50 A.
double volts(const char* code) { return std::atoi(code) / 10.0; }
double amperes(const char* code) { return std::atoi(code) / 100.0; }
// The lowest bit tells CC from CV. Values from 2 up also mean a running program, so 3 is CC with a
// program running.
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
    char line[192];
    std::snprintf(line, sizeof line,
                  "{\"t\":%.3f,\"voltage_V\":%.1f,\"current_A\":%.2f,\"power_W\":%.3f,\"mode\":\"%s\"}",
                  t, v, i, v * i, mode_name(NormData.mode));
    return line;
}

// Call it only for a text that was refused: it tests the causes in turn, and what none of them
// explains is told as below the smallest step. Letters are looked for before atof, which would
// read "abc" as 0.
std::string why_refused(const std::string& typed, int type) {
    char limit[32];
    if (type == 1)
        std::snprintf(limit, sizeof limit, "%.1f V", VMAX);
    else
        std::snprintf(limit, sizeof limit, "%.2f A", CMAX);
    const char* what = type == 1 ? "voltage" : "current";
    if (typed.size() > 16)
        return std::string(what) + " too long";
    for (char c : typed)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            return std::string(what) + " " + typed + " is not a number";
    const double v = std::atof(typed.c_str());
    if (v < 0)
        return std::string(what) + " " + typed + " is negative";
    if (type == 1 && v > VMAX)
        return std::string("voltage ") + typed + " is above the limit " + limit;
    if (type == 2 && v > CMAX)
        return std::string("current ") + typed + " is above the limit " + limit;
    if (type == 1)
        return std::string("voltage ") + typed + " is below 0.1 V (0 is allowed)";
    return std::string("current ") + typed + " is below 0.01 A";
}

bool check_value(const std::string& typed, int type, char (&code)[4], std::string& why) {
    // The dialog's field is four characters wide; a longer text is no value it could take.
    char text[24] = {};
    if (typed.size() > 16) {
        why = why_refused(typed, type);
        return false;
    }
    // At most 16 characters go into 24 zeroed bytes, so the text stays terminated for checking and
    // add_del_dot.
    std::memcpy(text, typed.data(), typed.size());
    if (checking(text, type) != 0) {
        why = why_refused(typed, type);
        return false;
    }
    add_del_dot(text, type == CHECK_VOLT ? VOLT_TEXT_TO_CODE : CURR_TEXT_TO_CODE);
    std::memcpy(code, text, 3);
    code[3] = 0;
    return true;
}

bool plain_number(const std::string& s, bool point_allowed) {
    if (s.empty() || s.size() > 12)
        return false;
    int points = 0, digits = 0;
    for (char c : s) {
        if (c == '.' && point_allowed)
            ++points;
        else if (c >= '0' && c <= '9')
            ++digits;
        else
            return false;
    }
    // The digit count refuses a lone "." and the point count refuses "1.2.3"; a sign has already
    // failed in the loop.
    return points <= 1 && digits > 0;
}

bool put_line(const std::string& line) {
    if (std::fputs(line.c_str(), stdout) < 0 || std::fputc('\n', stdout) < 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "zulctl: standard output: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}
