// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzzes what serve's front ends take from the network and the command line: the MQTT set
// message, the broker's URL, a listen address and a label value. Input: a selector byte,
// then the text. Invariants: a taken set message gives one or both values, each a short text
// without quotes, backslashes or control characters (the core checks the rest); a taken URL
// has a host, a port from 1 to 65535 and never credentials; a label value escaped for the
// text format has no bare newline or quote.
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
    switch (data[0] % 4) {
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
