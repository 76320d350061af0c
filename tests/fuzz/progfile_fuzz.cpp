// Fuzzes the program-file reader: the input is the file. Before each read every slot of
// ProgData holds a marker; afterwards the n-th blank-separated token of the file (up to a
// Ctrl-Z; CR and LF are blanks) must be in field n (volt, curr, min, sec of step 0, then
// step 1, ...), cut at a NUL and to its slot, and every field past the last token must
// still hold its marker. So nothing is written past a slot and no field takes bytes that
// are not its own token.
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

std::string marker(int n, size_t size) {
    const char m[] = {char('A' + n % 26), char('a' + n / 26), '#'};
    return std::string(m, size - 1);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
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
        std::fprintf(stderr, "a readable file was reported as unreadable\n");
        std::abort();
    }

    const std::vector<std::string> tokens = tokens_of(data, size);
    for (int n = 0; n < 40; ++n) {
        size_t slot = 0;
        const char* p = field(n, slot);
        std::string want;
        if (n < static_cast<int>(tokens.size())) {
            want = tokens[n].substr(0, tokens[n].find('\0'));
            want = want.substr(0, slot - 1);
        } else {
            want = marker(n, slot);
        }
        if (strnlen(p, slot) >= slot || want != p) {
            std::fprintf(stderr, "field %d (step %d): got \"%.*s\", want \"%s\" (%zu tokens)\n", n,
                         n / 4, int(slot), p, want.c_str(), tokens.size());
            std::abort();
        }
    }
    return 0;
}
