#include "protocol/COMPORT.h"

#include "platform/console.h"
#include "platform/runtime.h"
#include "serial/SERIAL.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// Handles reply line `number` (0 is the echo); text has its CR replaced by NUL.
using LineHandler = void (*)(int number, const char* text);

// Sends cmd up to and including its first CR; bytes of 0 before it go out too.
void send_command(const char* cmd, int size) {
    for (int i = 0; i < size; ++i) {
        Ser_Com << cmd[i];
        if (cmd[i] == '\r')
            break;
    }
}

using steady = std::chrono::steady_clock;

// Takes the lines that have arrived, within the drain's bounds. line/capacity: the command's
// reply-line buffer, CR included; a longer line is damaged: counted, but not handled.
// lines: how many lines the command expects, its echo included. after_line_ms: an extra wait
// after every line.
void drain(char* line, int capacity, LineHandler handle, int lines, unsigned after_line_ms = 0) {
    const auto deadline = steady::now() + std::chrono::milliseconds(DRAIN_LIMIT_MS);
    auto left_ms = [&] {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
        return left.count() > 0 ? static_cast<unsigned>(left.count()) : 0u;
    };
    // wait_input(0): the ring holds a byte, counting every byte that has arrived by now.
    for (int number = 0; number < lines + EXTRA_LINES && Ser_Com.wait_input(0); ++number) {
        int n = 0;
        bool complete = false;
        bool damaged = false;   // longer than the buffer, or holding a NUL: no reply does
        for (;;) {
            // The rest of the line never came, or no time is left: the partial line is dropped.
            const unsigned left = left_ms();
            if (left == 0)
                break;
            if (startbuf.load() == endbuf.load() &&
                !Ser_Com.wait_input(left < LINE_WAIT_MS ? left : LINE_WAIT_MS))
                break;
            char c;
            Ser_Com >> c;
            if (c == '\r') {
                complete = true;
                break;
            }
            if (c == 0 || n == capacity - 1)
                damaged = true;
            else
                line[n++] = c;
        }
        if (!complete)
            return;
        line[n] = 0;
        if (handle && !damaged)
            handle(number, line);
        if (after_line_ms && left_ms() > 0)
            delay(after_line_ms);
        if (left_ms() == 0)
            return;
    }
}

void exchange(const char* cmd, int size, char* line, int capacity, unsigned wait_ms,
              LineHandler handle, int lines, unsigned after_line_ms = 0) {
    send_command(cmd, size);
    delay(wait_ms);
    drain(line, capacity, handle, lines, after_line_ms);
}

// Appends at most width characters of a record's code at cmd[at]; returns the next index.
int append(char* cmd, int at, const char* code, int width) {
    const size_t n = strnlen(code, width);
    std::memcpy(cmd + at, code, n);
    return at + static_cast<int>(n);
}

void plain(const char* word, unsigned wait_ms) {
    char cmd[5] = {};
    std::memcpy(cmd, word, 4);
    cmd[4] = '\r';
    char line[6] = {};
    exchange(cmd, sizeof cmd, line, sizeof line, wait_ms, nullptr, 1);
}

void copy_digits(char* slot, const char* from, int n) {
    for (int i = 0; i < n; ++i)
        slot[i] = from[i];
}

// Every field of a reply is a digit code: a line with anything else in a field was damaged
// on the way (noise, a line cut into another) and is not used.
bool digits(const char* text, int from, int n) {
    for (int i = from; i < from + n; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// The probe's work strings.
char max_volt[8];
char max_curr[8];

// A reply line is used only when it has exactly its reply's length and form: a line one
// character short or long (a lost or a stray byte) would shift every field, and a cut line
// would pass a wrong value on as a good one. Any other line leaves the records as they were.
bool exact(const char* text, size_t length) { return std::strlen(text) == length; }

void getd_line(int number, const char* text) {
    if (number != 1 || !exact(text, 7) || !digits(text, 0, 7))
        return;
    copy_digits(NormData.volt, text, 3);
    copy_digits(NormData.curr, text + 3, 3);
    NormData.mode = static_cast<int16_t>(text[6] - '0');
    ++readings_taken;
}

// Limits must be two three-digit codes above all: a field such as "9e9" or "inf" would read
// as a number far beyond what a code can hold, and every range check would then pass.
void gmax_line(int number, const char* text) {
    if (number != 1 || !exact(text, 6) || !digits(text, 0, 6))
        return;
    std::strcpy(max_volt, text);
    max_volt[3] = 0;
    std::strcpy(max_curr, text + 3);
    max_curr[3] = 0;
}

void geep_line(int number, const char* text) {
    if ((number != 1 && number != 2) || !exact(text, 4) || !digits(text, 1, 3))
        return;
    char* to = number == 1 ? SVOLT : SCURR;
    copy_digits(to, text + 1, 3);
    to[3] = 0;
}

void getm0_line(int number, const char* text) {
    if (number < 1 || number > 9 || !exact(text, 6) || !digits(text, 0, 6))
        return;
    copy_digits(PreSetData.volt[number - 1], text, 3);
    copy_digits(PreSetData.curr[number - 1], text + 3, 3);
}

void getp_line(int number, const char* text) {
    if (number < 1 || number > 10 || !exact(text, 11) || !digits(text, 1, 10))
        return;
    const int s = number - 1;
    copy_digits(ProgData.volt[s], text + 1, 3);
    copy_digits(ProgData.curr[s], text + 4, 3);
    copy_digits(ProgData.min[s], text + 7, 2);
    copy_digits(ProgData.sec[s], text + 9, 2);
}

} // namespace

void SESS() { plain("SESS", 8); }
void ENDS() { plain("ENDS", 8); }
void STOP() { plain("STOP", 8); }

void SRST() {
    char cmd[5] = {'S', 'R', 'S', 'T', '\r'};
    char line[6] = {};
    send_command(cmd, sizeof cmd);
    sleep_seconds(13);   // the supply's reset time
    drain(line, sizeof line, nullptr, 1);
}

namespace {
void set_point(const char* word, const char* code, unsigned wait_ms) {
    char cmd[8] = {};
    std::memcpy(cmd, word, 4);
    append(cmd, 4, code, 3);
    cmd[7] = '\r';
    char line[8] = {};
    exchange(cmd, sizeof cmd, line, sizeof line, wait_ms, nullptr, 1);
}
} // namespace

void VOLT() { set_point("VOLT", NormData.volt, 10); }
void CURR() { set_point("CURR", NormData.curr, 15); }

void GETD() {
    char cmd[5] = {'G', 'E', 'T', 'D', '\r'};
    char line[8] = {};
    exchange(cmd, sizeof cmd, line, sizeof line, 20, &getd_line, 2);
}

int16_t GMAX() {
    console::print("/\r");
    std::strcpy(max_volt, "000");
    std::strcpy(max_curr, "000");
    char cmd[5] = {'G', 'M', 'A', 'X', '\r'};
    char line[8] = {};
    exchange(cmd, sizeof cmd, line, sizeof line, 20, &gmax_line, 2);
    CMAX = 0;
    VMAX = 0;
    std::strcpy(VOLTMAX, max_volt);
    std::strcpy(CURRMAX, max_curr);
    VMAX = static_cast<float>(std::atof(max_volt) / 10.0);
    CMAX = static_cast<float>(std::atof(max_curr) / 100.0);
    return (VMAX >= 0.1f && CMAX >= 0.01f) ? 0 : 1;
}

void GEEP() {
    char cmd[5] = {'G', 'E', 'E', 'P', '\r'};
    char line[1024] = {};
    exchange(cmd, sizeof cmd, line, sizeof line, 50, &geep_line, 3, 20);
}

void GETM0() {
    char cmd[6] = {'G', 'E', 'T', 'M', '0', '\r'};
    char line[8] = {};
    exchange(cmd, sizeof cmd, line, sizeof line, 100, &getm0_line, 10);
}

void PROM(int i) {
    if (i < 0 || i > 8)
        return;
    char cmd[12] = {'P', 'R', 'O', 'M'};
    cmd[4] = PreSetData.loc[i];
    cmd[5] = 0;
    int at = append(cmd, 5, PreSetData.volt[i], 3);
    append(cmd, at, PreSetData.curr[i], 3);
    cmd[11] = '\r';
    char line[20] = {};
    exchange(cmd, sizeof cmd, line, sizeof line, 50, nullptr, 1);
}

void RUNM(int i) {
    if (i < 0 || i > 8)
        return;
    char cmd[6] = {'R', 'U', 'N', 'M'};
    cmd[4] = PreSetData.loc[i];
    cmd[5] = '\r';
    char line[6] = {};
    exchange(cmd, sizeof cmd, line, sizeof line, 50, nullptr, 1);
}

void GETP() {
    char cmd[5] = {'G', 'E', 'T', 'P', '\r'};
    char line[12] = {};
    exchange(cmd, sizeof cmd, line, sizeof line, 200, &getp_line, 11);
}

namespace {
// A step goes to the supply only as ten digits within its limits: a voltage and a current
// code no greater than VOLTMAX and CURRMAX, minutes 00-99, seconds 00-59.
bool step_sendable(int i) {
    const auto code = [](const char* c, int n) { return std::strlen(c) == size_t(n) && digits(c, 0, n); };
    return code(ProgData.volt[i], 3) && code(ProgData.curr[i], 3) && code(ProgData.min[i], 2) &&
           code(ProgData.sec[i], 2) && std::atoi(ProgData.volt[i]) <= std::atoi(VOLTMAX) &&
           std::atoi(ProgData.curr[i]) <= std::atoi(CURRMAX) && std::atoi(ProgData.sec[i]) <= 59;
}
} // namespace

void PROP(int i) {
    if (i < 0 || i > 9 || !step_sendable(i))
        return;
    char cmd[16] = {'P', 'R', 'O', 'P'};
    cmd[4] = "0123456789"[i];
    cmd[5] = 0;
    int at = append(cmd, 5, ProgData.volt[i], 3);
    at = append(cmd, at, ProgData.curr[i], 3);
    at = append(cmd, at, ProgData.min[i], 2);
    append(cmd, at, ProgData.sec[i], 2);
    cmd[15] = '\r';
    char line[20] = {};
    exchange(cmd, sizeof cmd, line, sizeof line, 50, nullptr, 1);
}

void RUNP(char c) {
    char cmd[6] = {'R', 'U', 'N', 'P', '0', '\r'};
    cmd[4] = c;
    char line[6] = {};
    exchange(cmd, sizeof cmd, line, sizeof line, 13, nullptr, 1);
}
