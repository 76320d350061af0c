// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzzes what serve's front ends take from the network, the command line and the file
// system: the MQTT set message, the broker's URL, a listen address, a label value and a
// secret file's access control list. Input: a selector byte, then the text. Invariants: a
// taken set message gives one or both values, each a short text without quotes, backslashes
// or control characters (the core checks the rest); a taken URL has a host, a port from 1 to
// 65535 and never credentials; a label value escaped for the text format has no bare newline
// or quote; a file taken as private has no entry that lets others, a group or another user
// read or change it (the mode's two bytes first, then the list's).
#include "ctl/front/credential.h"
#include "ctl/front/http.h"
#include "ctl/front/metrics.h"
#include "ctl/front/mqtt.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void fail(const char* what, const std::string& in) {
    std::fprintf(stderr, "%s for input of %zu bytes\n", what, in.size());
    std::abort();
}

bool plain_text(const std::string& v) {
    if (v.empty() || v.size() > 32)
        return false;
    for (unsigned char c : v)
        if (c < 0x20 || c == '"' || c == '\\')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string why;
    switch (data[0] % 5) {
    case 0: {
        frontend::SetRequest r;
        if (mqtt::parse_set(text, r, why)) {
            if (!r.has_voltage && !r.has_current)
                fail("a set message without a value taken", text);
            if ((r.has_voltage && !plain_text(r.voltage)) || (r.has_current && !plain_text(r.current)))
                fail("a value that is no short plain text taken", text);
        } else if (why.empty()) {
            fail("a set message refused without a reason", text);
        }
        break;
    }
    case 1: {
        mqtt::Url u;
        if (mqtt::parse_url(text, u, why)) {
            if (u.host.empty() || u.port < 1 || u.port > 65535)
                fail("a URL taken without a host or a port", text);
            if (text.find('@') != std::string::npos)
                fail("a URL with credentials taken", text);
        }
        break;
    }
    case 2: {
        std::string host;
        int port = -1;
        if (http::split_address(text, "127.0.0.1", host, port) && (host.empty() || port < 0 || port > 65535))
            fail("an address taken without a host or a port", text);
        break;
    }
    case 4: {
        if (text.size() < 2)
            break;
        const unsigned mode = (static_cast<unsigned char>(text[0]) | static_cast<unsigned char>(text[1]) << 8) & 0777;
        const std::string acl = text.substr(2);
        const unsigned self = 1000;
        if (!credential::private_access(mode, acl, self, why)) {
            if (why.empty())
                fail("a file refused without a reason", text);
            break;
        }
        if (acl.empty()) {
            if (mode & 077)
                fail("a file others may read taken", text);
            break;
        }
        unsigned limit = 7;
        for (size_t at = 4; at + 8 <= acl.size(); at += 8)
            if (static_cast<unsigned char>(acl[at]) == 0x10)
                limit = static_cast<unsigned char>(acl[at + 2]) & 7;
        for (size_t at = 4; at + 8 <= acl.size(); at += 8) {
            const unsigned tag = static_cast<unsigned char>(acl[at]) | static_cast<unsigned char>(acl[at + 1]) << 8;
            const unsigned rights = static_cast<unsigned char>(acl[at + 2]) & 7;
            const unsigned id = static_cast<unsigned char>(acl[at + 4]) | static_cast<unsigned char>(acl[at + 5]) << 8 |
                                static_cast<unsigned char>(acl[at + 6]) << 16 |
                                static_cast<unsigned>(static_cast<unsigned char>(acl[at + 7])) << 24;
            if ((tag == 0x20 && rights) || ((tag == 0x04 || tag == 0x08) && (rights & limit)) ||
                (tag == 0x02 && id != self && (rights & limit)))
                fail("a file others may read by its list taken", text);
        }
        break;
    }
    default: {
        const std::string v = metrics::label_value(text);
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '\n')
                fail("a bare newline in a label value", text);
            if (v[i] == '\\') {
                if (i + 1 == v.size() || (v[i + 1] != '\\' && v[i + 1] != '"' && v[i + 1] != 'n'))
                    fail("a lone backslash in a label value", text);
                ++i;
            } else if (v[i] == '"') {
                fail("a bare quote in a label value", text);
            }
        }
    }
    }
    return 0;
}
