// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzzes the program-file reader: the input is the file. Before each read every slot of
// ProgData holds a marker; afterwards field n (volt, curr, min, sec of step 0, then step 1,
// ...) must hold what the n-th blank-separated token of the file (up to a Ctrl-Z; CR and LF
// are blanks) gives: a token of digits only whose value fits the slot's width as that
// slot's code with leading zeros (up to 15 characters); any other token as the token itself or X marks, which
// the Run check refuses in either case. Every field past the last token must still hold
// its marker. So nothing is written past a slot, no field takes bytes that are not its own
// token, and no token that is no code turns into a value the supply could be sent.
#include "app/ACTION.h"
#include "protocol/DEVICE.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string file_path;

bool blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The tokens of the file as the format defines them.
std::vector<std::string> tokens_of(const uint8_t* data, size_t size) {
    std::vector<std::string> out;
    std::string token;
    bool in_token = false;
    for (size_t i = 0; i < size && data[i] != 0x1A; ++i) {
        if (blank(data[i])) {
            if (in_token)
                out.push_back(token);
            token.clear();
            in_token = false;
        } else {
            token.push_back(static_cast<char>(data[i]));
            in_token = true;
        }
    }
    if (in_token)
        out.push_back(token);
    return out;
}

char* field(int n, size_t& size) {
    const int step = n / 4;
    switch (n % 4) {
    case 0: size = sizeof ProgData.volt[step]; return ProgData.volt[step];
    case 1: size = sizeof ProgData.curr[step]; return ProgData.curr[step];
    case 2: size = sizeof ProgData.min[step]; return ProgData.min[step];
    default: size = sizeof ProgData.sec[step]; return ProgData.sec[step];
    }
}

// What a token is as the code of a slot of `width` digits; "" when it is none (the reader
// looks at no more than 15 characters of a token).
std::string code_of(const std::string& token, size_t width) {
    if (token.empty() || token.size() > 15)
        return "";
    long v = 0;
    for (char c : token) {
        if (c < '0' || c > '9')
            return "";
        v = v * 10 + (c - '0');
        if (v > (width == 3 ? 999 : 99))
            return "";
    }
    char b[8];
    std::snprintf(b, sizeof b, "%0*ld", int(width), v);
    return b;
}

std::string marker(int n, size_t size) {
    const char m[] = {char('A' + n % 26), char('a' + n / 26), '#'};
    return std::string(m, size - 1);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    VMAX = 30.0f;   // the simulated supply's limits
    CMAX = 2.5f;
    char dir[] = "/tmp/zulan_progfile_fuzz_XXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    file_path = std::string(dir) + "/fuzz.zul";
    std::atexit([] {
        std::remove(file_path.c_str());
        rmdir(file_path.substr(0, file_path.rfind('/')).c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(file_path.c_str(), "wb");
    if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
        std::abort();

    for (int n = 0; n < 40; ++n) {
        size_t slot = 0;
        char* p = field(n, slot);
        std::memset(p, 0, slot);
        std::memcpy(p, marker(n, slot).data(), slot - 1);
    }
    if (read_prog_file(file_path.c_str()) != 0) {
        // Only a file past the reader's bound (64 KiB) may be refused.
        if (size <= 64 * 1024) {
            std::fprintf(stderr, "a readable file was reported as unreadable\n");
            std::abort();
        }
        return 0;
    }

    const std::vector<std::string> tokens = tokens_of(data, size);
    for (int n = 0; n < 40; ++n) {
        size_t slot = 0;
        const char* p = field(n, slot);
        if (strnlen(p, slot) >= slot) {
            std::fprintf(stderr, "field %d (step %d) overruns its slot\n", n, n / 4);
            std::abort();
        }
        if (n >= static_cast<int>(tokens.size())) {
            if (marker(n, slot) != p) {
                std::fprintf(stderr, "field %d (step %d): got \"%s\", want its marker\n", n, n / 4, p);
                std::abort();
            }
            continue;
        }
        const std::string code = code_of(tokens[n], slot - 1);
        const bool ok = code.empty() ? ((tokens[n] == p || std::string(slot - 1, 'X') == p) &&
                                        step_field_fails(p, n % 4 + 1))
                                     : code == p;
        if (!ok) {
            std::fprintf(stderr, "field %d (step %d): got \"%s\" for the token \"%s\" (%zu tokens)\n",
                         n, n / 4, p, tokens[n].c_str(), tokens.size());
            std::abort();
        }
    }
    return 0;
}
