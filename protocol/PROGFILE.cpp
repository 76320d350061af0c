#include "protocol/PROGFILE.h"

#include "protocol/CHECKS.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int write_prog_file(const char* name)
{
    // Written beside the old file and renamed over it, so a failed write leaves it intact.
    std::string tmp;
    FILE* f = nullptr;
    for (int k = 0; k < 100 && !f; ++k) {
        tmp = std::string(name) + ".tmp" + std::to_string(k);
        f = std::fopen(tmp.c_str(), "wbx");
    }
    if (!f) return 1;
    bool ok = true;
    for (int i = 0; i < 10 && ok; ++i)
        ok = std::fprintf(f, "%s %s %s %s\r\n", ProgData.volt[i], ProgData.curr[i], ProgData.min[i],
                          ProgData.sec[i]) > 0;
    ok = (std::fflush(f) == 0) && ok;
    ok = (std::ferror(f) == 0) && ok;
    ok = (std::fclose(f) == 0) && ok;
    if (ok) ok = std::rename(tmp.c_str(), name) == 0;
    if (!ok) std::remove(tmp.c_str());
    return ok ? 0 : 1;
}

namespace {

// The next blank-separated token of a program file, cut to `size`-1 characters. Line ends
// of either kind are blanks; a Ctrl-Z ends the file as in the DOS text mode. False at the end.
// line, when given, counts the LFs (or lone CRs) passed, so it is the token's line from 1.
bool next_token(FILE* f, char* out, size_t size, int* line = nullptr)
{
    int c;
    int prev = 0;
    for (;;) {
        c = std::fgetc(f);
        if (line && (c == '\n' ? prev != '\r' : c == '\r')) ++*line;
        if (!(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f')) break;
        prev = c;
    }
    if (c == EOF || c == 0x1A) return false;
    size_t n = 0;
    while (c != EOF && c != 0x1A && c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' &&
           c != '\f') {
        if (n + 1 < size) out[n++] = static_cast<char>(c);
        c = std::fgetc(f);
    }
    if (c != EOF) std::ungetc(c, f);   // a line end is counted by the next call; the end stays
    out[n] = '\0';
    return true;
}

} // namespace

int read_prog_file(const char* name)
{
    FILE* f = std::fopen(name, "rb");
    if (!f) {
        size_t n = std::strlen(name);
        if (n >= 4 && std::strcmp(name + n - 4, ".zul") == 0) {
            std::string upper = std::string(name, n - 4) + ".ZUL";
            f = std::fopen(upper.c_str(), "rb");
        }
    }
    if (!f) return 1;
    // Read into a copy: a read error (a directory, a failing disk) is an open error and
    // leaves the program as it was.
    ProgRec read = ProgData;
    bool more = true;
    for (int i = 0; i < 10 && more; ++i) {
        char* slot[4] = {read.volt[i], read.curr[i], read.min[i], read.sec[i]};
        size_t size[4] = {sizeof read.volt[i], sizeof read.curr[i], sizeof read.min[i],
                          sizeof read.sec[i]};
        for (int k = 0; k < 4 && more; ++k) {
            char token[8];
            more = next_token(f, token, size[k] < sizeof token ? size[k] : sizeof token);
            if (more) std::snprintf(slot[k], size[k], "%s", token);   // cut to the slot
        }
    }
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return 1;
    ProgData = read;
    return 0;
}

int load_prog_file(const char* name, ProgRec& out, ProgFileRefusal& why)
{
    why = {};
    FILE* f = std::fopen(name, "rb");
    if (!f) {
        why.reason = std::strerror(errno);
        return 1;
    }
    static const char* const field[4] = {"voltage", "current", "minutes", "seconds"};
    ProgRec read = out;
    int line = 1;
    for (int i = 0; i < 10; ++i) {
        char* slot[4] = {read.volt[i], read.curr[i], read.min[i], read.sec[i]};
        for (int k = 0; k < 4; ++k) {
            // Longer than any code, so a long token is refused whole, not cut to fit.
            char token[16];
            if (!next_token(f, token, sizeof token, &line)) {
                const bool failed = std::ferror(f) != 0;
                why.line = failed ? 0 : line;
                why.reason = failed ? std::strerror(errno)
                                    : "step " + std::to_string(i + 1) + " has no " + field[k];
                std::fclose(f);
                return 1;
            }
            if (checking_code(token, k + 1) != 0) {
                why.line = line;
                why.value = token;
                why.reason = std::string("not a ") + field[k] + " code within the limits";
                std::fclose(f);
                return 1;
            }
            std::memcpy(slot[k], token, std::strlen(token) + 1);
        }
    }
    char extra[16];
    const bool more = next_token(f, extra, sizeof extra, &line);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed || more) {
        why.line = failed ? 0 : line;
        why.value = more ? extra : "";
        why.reason = failed ? std::strerror(errno) : "more than ten steps";
        return 1;
    }
    out = read;
    return 0;
}
