// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/json.h"

#include <charconv>

namespace json {
namespace {

// Splits the code point into groups of six bits behind a lead byte that tells the length. U+00E9
// becomes C3 A9 and U+20AC becomes E2 82 AC.
void put_utf8(std::string& o, unsigned cp) {
    if (cp < 0x80) {
        o += static_cast<char>(cp);
    } else if (cp < 0x800) {
        o += static_cast<char>(0xC0 | cp >> 6);
        o += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        o += static_cast<char>(0xE0 | cp >> 12);
        o += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        o += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        o += static_cast<char>(0xF0 | cp >> 18);
        o += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        o += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        o += static_cast<char>(0x80 | (cp & 0x3F));
    }
}


} // namespace

// A string's text with its escapes undone (flat_object has checked them); a lone surrogate
// becomes U+FFFD.
std::string unescaped(std::string_view raw) {
    std::string o;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            o += raw[i];
            continue;
        }
        // Steps onto the character after the backslash without a test of the length, so raw must
        // not end in a lone backslash.
        const char e = raw[++i];
        if (e != 'u') {
            // The quote, the backslash and the slash stand for themselves.
            o += e == 'b' ? '\b' : e == 'f' ? '\f' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
            continue;
        }
        const auto hex4 = [&](size_t at) {
            unsigned v = 0;
            std::from_chars(raw.data() + at, raw.data() + at + 4, v, 16);
            return v;
        };
        unsigned cp = hex4(i + 1);
        // Now at the last of the four digits; the loop's own step goes past it.
        i += 4;
        // A pair of surrogates is one character; flat_object has checked the second's digits.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u') {
            const unsigned low = hex4(i + 3);
            if (low >= 0xDC00 && low < 0xE000) {
                // Each half carries ten bits: D83D and DE00 give 10000 + F400 + 200 = 1F600, all
                // in hex. A second escape that is no low surrogate is left for the next round.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            }
        }
        put_utf8(o, cp >= 0xD800 && cp < 0xE000 ? 0xFFFD : cp);
    }
    return o;
}

// On false, out may still hold the members read so far.
bool members(std::string_view text, std::map<std::string, std::string>& out, std::map<std::string, bool>* strings) {
    out.clear();
    if (strings)
        strings->clear();
    bool twice = false;
    const bool object = flat_object(text, [&](std::string_view key, const Value& v) {
        const std::string k = unescaped(key);
        twice = twice || out.count(k) != 0;
        // The text 1 and the number 1 both arrive as "1"; strings tells them apart for callers who
        // pass it. Of two equal names the later value stays, but the result is false.
        out[k] = v.is_string ? unescaped(v.raw) : std::string(v.raw);
        if (strings)
            (*strings)[k] = v.is_string;
    });
    return object && !twice;
}

} // namespace json
