// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzzes the field checks. Input: a type byte (bit 7 set: checking_time), two 16-bit
// little-endian numbers giving the supply's voltage and current limit codes (taken modulo
// 999 plus 1: any code from 001 to 999, as a probe can report), then the text. Invariants: the result
// is 0 or 1; a rejected text, a text with a letter and any text of another type stay as
// they were; an accepted text is in the one normalised form (voltage dd.d, current d.dd,
// minutes and seconds dd) and lies within the limits.
#include "app/ACTION.h"
#include "protocol/DEVICE.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

bool has_letter(const std::vector<char>& t) {
    for (char c : t) {
        if (!c)
            break;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            return true;
    }
    return false;
}

[[noreturn]] void fail(const char* what, const std::vector<char>& in, const char* out, int type,
                       int vcode, int ccode) {
    std::fprintf(stderr, "%s: type %d, limits %03d/%03d, text in \"%s\", out \"%s\"\n", what, type,
                 vcode, ccode, in.data(), out);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5)
        return 0;
    const bool time_check = data[0] & 0x80;
    const int type = data[0] & 0x7F;   // 1 and 2 are checked; the others must do nothing
    const int vcode = 1 + (data[1] | data[2] << 8) % 999;
    const int ccode = 1 + (data[3] | data[4] << 8) % 999;
    VMAX = static_cast<float>(vcode / 10.0);
    CMAX = static_cast<float>(ccode / 100.0);

    // The text as a field holds it: NUL-terminated, in a buffer of the room the checks may
    // rely on (5 bytes at least), or just its own length, whichever is more.
    std::vector<char> in(data + 5, data + size);
    in.push_back(0);
    std::vector<char> text = in;
    text.resize(text.size() < 5 ? 5 : text.size(), 0);
    in.resize(text.size(), 0);

    const int16_t r = time_check ? checking_time(text.data(), type) : checking(text.data(), type);
    const char* out = text.data();
    if (r != 0 && r != 1)
        fail("result neither 0 nor 1", in, out, type, vcode, ccode);
    if ((r == 1 || (type != 1 && type != 2)) && text != in)
        fail("the text changed although it was not accepted", in, out, type, vcode, ccode);
    if (type != 1 && type != 2) {
        if (r != 0)
            fail("another type was not passed", in, out, type, vcode, ccode);
        return 0;
    }
    if (has_letter(in) && r != 1)
        fail("a text with a letter was accepted", in, out, type, vcode, ccode);
    if (r != 0)
        return 0;

    if (time_check) {
        if (std::strlen(out) != 2 || !digit(out[0]) || !digit(out[1]))
            fail("accepted time not two digits", in, out, type, vcode, ccode);
        if (type == 2 && (out[0] - '0') * 10 + (out[1] - '0') > 59)
            fail("accepted seconds above 59", in, out, type, vcode, ccode);
    } else if (type == 1) {
        if (std::strlen(out) != 4 || !digit(out[0]) || !digit(out[1]) || out[2] != '.' ||
            !digit(out[3]))
            fail("accepted voltage not in the form dd.d", in, out, type, vcode, ccode);
        const int code = (out[0] - '0') * 100 + (out[1] - '0') * 10 + (out[3] - '0');
        if (code > vcode)
            fail("accepted voltage above VMAX", in, out, type, vcode, ccode);
    } else {
        if (std::strlen(out) != 4 || !digit(out[0]) || out[1] != '.' || !digit(out[2]) ||
            !digit(out[3]))
            fail("accepted current not in the form d.dd", in, out, type, vcode, ccode);
        const int code = (out[0] - '0') * 100 + (out[2] - '0') * 10 + (out[3] - '0');
        if (code < 1 || code > ccode)
            fail("accepted current outside 0.01 A to CMAX", in, out, type, vcode, ccode);
    }
    return 0;
}
