#include "protocol/CHECKS.h"

#include "protocol/DEVICE.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

int has_letter(const char* text)
{
    for (const char* p = text; *p; ++p)
        if (is_letter(static_cast<unsigned char>(*p))) return 1;
    return 0;
}

// Copies at most size-1 characters and always terminates.
void copy_text(char* dst, size_t size, const char* src)
{
    size_t n = std::strlen(src);
    if (n > size - 1) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

} // namespace

int16_t checking(char* text, int type)
{
    if (type != 1 && type != 2) return 0;
    if (has_letter(text)) return 1;
    // Comparisons in float against the double constants, as the limits are floats.
    float v = static_cast<float>(std::atof(text));
    char out[32];
    if (type == 1) {
        if (v < 0) return 1;
        if (v > VMAX) return 1;
        if (v > 0 && v < 0.1) return 1;
        v += 0.0f;   // "-0" reads as negative zero: it is written as 0
        std::snprintf(out, sizeof out, "%2.1f", v);
        if (out[1] == '.') std::snprintf(out, sizeof out, "0%01.1f", v);
    } else {
        if (v <= 0) return 1;
        if (v > CMAX) return 1;
        if (v <= 0.009) return 1;
        std::snprintf(out, sizeof out, "%01.2f", v);
    }
    copy_text(text, 5, out);
    return 0;
}

int16_t checking_time(char* text, int type)
{
    if (type != 1 && type != 2) return 0;
    if (has_letter(text)) return 1;
    long n = std::atol(text);
    long top = type == 1 ? 99 : 59;
    if (n < 0 || n > top) return 1;
    // Every accepted text becomes the two digits of its value, as the file and PROP need.
    char out[24];
    std::snprintf(out, sizeof out, "%02ld", n);
    copy_text(text, 3, out);
    return 0;
}

int16_t checking_code(const char* code, int type)
{
    if (type < 1 || type > 4) return 1;
    const size_t width = type <= 2 ? 3 : 2;
    if (std::strlen(code) != width) return 1;
    for (size_t i = 0; i < width; ++i)
        if (code[i] < '0' || code[i] > '9') return 1;
    char text[8] = {};
    std::memcpy(text, code, width);
    if (type <= 2) {
        add_del_dot(text, type - 1);   // the display form the dialogs check
        return checking(text, type);
    }
    return checking_time(text, type - 2);
}
