// SPDX-License-Identifier: GPL-3.0-or-later
// The one JSON reader of zulctl: flat objects, as the page's API, MQTT's set messages and
// JSON Lines logs have them (strings, numbers, true, false and null; nothing nested). What
// zulctl writes is made with json_string (protocol/RECORD.h) for every text.
#pragma once

#include "protocol/RECORD.h"

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

namespace json {

struct Value {
    std::string_view raw;   // a string's text between its quotes (escapes not undone), else the token
    bool is_string = false;
};

// A flat JSON object of strings, numbers, true, false and null: each member handed to
// member(key, value) with the key as written. false when the line is no such object.
template <class F>
bool flat_object(std::string_view s, F&& member) {
    size_t i = 0;
    const auto space = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n'))
            ++i;
    };
    const auto string = [&](std::string_view& into) {
        if (i >= s.size() || s[i] != '"')
            return false;
        const size_t b = ++i;
        for (; i < s.size() && s[i] != '"'; ++i) {
            if (static_cast<unsigned char>(s[i]) < 0x20)
                return false;
            if (s[i] == '\\') {
                if (++i >= s.size())
                    return false;
                if (s[i] == 'u') {
                    if (i + 4 >= s.size())
                        return false;
                    for (int k = 1; k <= 4; ++k)
                        if (!std::isxdigit(static_cast<unsigned char>(s[i + k])))
                            return false;
                    i += 4;
                } else if (!std::strchr("\"\\/bfnrt", s[i]) || s[i] == 0) {
                    return false;
                }
            }
        }
        if (i >= s.size())
            return false;
        into = s.substr(b, i - b);
        ++i;
        return true;
    };
    space();
    if (i >= s.size() || s[i++] != '{')
        return false;
    space();
    if (i < s.size() && s[i] == '}') {
        ++i;
        space();
        return i == s.size();
    }
    for (;;) {
        space();
        std::string_view key;
        Value value;
        if (!string(key))
            return false;
        space();
        if (i >= s.size() || s[i++] != ':')
            return false;
        space();
        if (i < s.size() && s[i] == '"') {
            if (!string(value.raw))
                return false;
            value.is_string = true;
        } else {
            const size_t b = i;
            while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.' || s[i] == '-' ||
                                    s[i] == '+'))
                ++i;
            value.raw = s.substr(b, i - b);
            if (value.raw.empty())
                return false;
        }
        member(key, value);
        space();
        if (i < s.size() && s[i] == ',') {
            ++i;
            continue;
        }
        if (i < s.size() && s[i] == '}') {
            ++i;
            space();
            return i == s.size();
        }
        return false;
    }
}


// A string's text with its escapes undone (flat_object has checked them); a lone surrogate
// becomes U+FFFD.
std::string unescaped(std::string_view raw);

// A flat object's members by key, each string unescaped and each other value as written;
// strings is set for the keys whose value was a string. false when the text is no flat
// object, or a key comes twice.
bool members(std::string_view text, std::map<std::string, std::string>& out,
             std::map<std::string, bool>* strings = nullptr);

} // namespace json
