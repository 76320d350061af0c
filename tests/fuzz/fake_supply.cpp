// SPDX-License-Identifier: GPL-3.0-or-later
// Link-time stand-ins for the platform's serial device, console and waits in the reply
// fuzzer. The serial class and the command set are linked unchanged against them.
//
// A chunk of the script is one length byte n followed by up to n bytes; n == 0, or the end
// of the script, means that nothing arrives at that point (a wait then runs out).
#include "tests/fuzz/fake_supply.h"

#include "platform/console.h"
#include "platform/serline.h"
#include "protocol/DEVICE.h"
#include "serial/SERIAL.h"

namespace {

const uint8_t* script = nullptr;
size_t script_size = 0;
size_t script_at = 0;
std::string accepted_bytes;
std::string open_line;
bool open_line_cut = false;
std::vector<std::string> lines;
std::string written_bytes;
unsigned long long clock_ms = 0;
serline::OnByte receiver = nullptr;
void* receiver_context = nullptr;

void store(uint8_t byte) {
    const uint16_t before = Ser_Com.endbuf.load();
    receiver(receiver_context, byte);
    if (Ser_Com.endbuf.load() == before)
        return;   // the ring was full: the byte is lost, as on the real line
    accepted_bytes.push_back(static_cast<char>(byte));
    if (byte == '\r') {
        lines.push_back(open_line);
        open_line.clear();
        open_line_cut = false;
    } else if (byte == 0) {
        open_line_cut = true;
    } else if (!open_line_cut) {
        open_line.push_back(static_cast<char>(byte));
    }
}

// Delivers the next chunk; returns how many bytes it offered.
size_t deliver_chunk() {
    uint8_t n = 0;
    if (!fake_supply::take(n) || n == 0)
        return 0;
    size_t offered = 0;
    for (; offered < n && script_at < script_size; ++offered)
        store(script[script_at++]);
    return offered;
}

} // namespace

namespace fake_supply {

void load(const uint8_t* data, size_t size) {
    script = data;
    script_size = size;
    script_at = 0;
    accepted_bytes.clear();
    open_line.clear();
    open_line_cut = false;
    lines.clear();
    written_bytes.clear();
    clock_ms = 0;
}

bool take(uint8_t& byte) {
    if (script_at >= script_size)
        return false;
    byte = script[script_at++];
    return true;
}

const std::string& accepted() { return accepted_bytes; }
const std::vector<std::string>& complete_lines() { return lines; }
const std::string& written() { return written_bytes; }
unsigned long long now_ms() { return clock_ms; }

} // namespace fake_supply

// --- the serial line: the port's members, and its waits on the virtual clock ----------
namespace serline {

Port::~Port() {}
Error Port::open(const Endpoint&) {
    open_ = true;
    lost_ = false;
    return {};
}
bool Port::is_open() const { return open_; }
bool Port::is_lost() const { return false; }
std::string Port::name() const { return "fake supply"; }
Error Port::set_speed(long) { return {}; }
Error Port::set_format(int, int, int) { return {}; }
int Port::set_modem_lines(bool, bool) { return 1; }
void Port::start_receiver(OnByte on_byte, void* context) {
    on_byte_ = receiver = on_byte;
    context_ = receiver_context = context;
}
void Port::stop_receiver() { on_byte_ = receiver = nullptr; }
void Port::receive() {}   // the bytes come at the waits below
int Port::descriptor() const { return open_ ? 0 : -1; }
void Port::hung_up() {}
int Port::write_byte(uint8_t byte) {
    written_bytes.push_back(static_cast<char>(byte));
    return 0;
}
// No operator here: an echo wait after a lost echo is an echo wait.
void Port::wait_echo_after_loss(const std::function<bool()>& done, unsigned max_milliseconds) {
    wait_received(done, max_milliseconds);
}
void Port::close() {
    open_ = false;
    on_byte_ = receiver = nullptr;
}

namespace {
class Virtual : public Waiter {
public:
    void wait_received(Port&, const std::function<bool()>& done, unsigned max_milliseconds) override {
        while (!done()) {
            if (!receiver || deliver_chunk() == 0) {
                clock_ms += max_milliseconds;
                return;
            }
            clock_ms += 1;
        }
    }
    void delay(unsigned milliseconds) override {
        if (receiver)
            deliver_chunk();
        clock_ms += milliseconds;
    }
};
} // namespace

Waiter& line_alone() {
    static Virtual waits;
    return waits;
}
void cut_waits() {}
bool waits_cut() { return false; }
void restore_waits() {}

} // namespace serline

// --- console ---------------------------------------------------------------------------
namespace console {
void print(const char*) {}
int read_int(int&) { return 0; }
} // namespace console
