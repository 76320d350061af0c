// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/PROGFILE.h"

#include "platform/files.h"
#include "protocol/CHECKS.h"
#include "protocol/DEVICE.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

int is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

} // namespace

int write_prog_file(const char* name, const ProgRec& prog)
{
    std::string bytes;
    for (int i = 0; i < 10; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "%s %s %s %s\r\n", prog.volt[i], prog.curr[i],
                      prog.min[i], prog.sec[i]);
        bytes += line;
    }
    return files::save(name, bytes);
}

namespace {

// Bytes a program file is read up to. Ten lines of four codes are 150 bytes and no real
// program file comes near this bound; a file that has not given its forty tokens by then
// (a huge or sparse file, a device) is no program file.
constexpr long prog_file_bound = 64 * 1024;

bool is_blank(int c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The next blank-separated token of a program file: its first `size`-1 characters in `out`,
// `whole` false when it was longer or held a NUL. Line ends of either kind are blanks; a
// Ctrl-Z ends the file as in the DOS text mode. `budget` counts down the bytes still to be
// read. Returns false at the end, or once the budget is spent (then `budget` is negative).
// `line`, when given, counts the line ends passed before the token.
bool next_token(FILE* f, char* out, size_t size, bool& whole, long& budget, int* line = nullptr)
{
    int c;
    int prev = 0;
    do {
        c = --budget < 0 ? EOF : std::fgetc(f);
        // Counting LF, and CR not followed by LF, so the token's line is known (from 1).
        if (line && (c == '\n' ? prev != '\r' : c == '\r')) ++*line;
        prev = c;
    } while (is_blank(c));
    if (c == EOF || c == 0x1A) return false;
    size_t n = 0;
    whole = true;
    while (c != EOF && c != 0x1A && !is_blank(c)) {
        if (c != '\0' && n + 1 < size) out[n++] = static_cast<char>(c);
        else whole = false;
        c = --budget < 0 ? EOF : std::fgetc(f);
    }
    // The end stays the end for the next token; a line end is counted by the next call.
    if (c == 0x1A || (line && (c == '\r' || c == '\n'))) {
        std::ungetc(c, f);
        ++budget;
    }
    out[n] = '\0';
    return budget >= 0;
}

// A token as its slot's code: digits only, with a value that fits `width` digits, written
// with leading zeros (a minutes "1" is "01", a voltage "50" is "050", 5.0 V). False for
// anything else.
bool as_code(const char* token, int width, char* out, size_t size)
{
    if (!*token) return false;
    const long top = width == 3 ? 999 : 99;
    long v = 0;
    for (const char* p = token; *p; ++p) {
        if (!is_digit(static_cast<unsigned char>(*p))) return false;
        v = v * 10 + (*p - '0');
        if (v > top) return false;
    }
    std::snprintf(out, size, "%0*ld", width, v);
    return true;
}

// What a slot gets for a token that is no code of its width: the token itself when it can
// be shown and Run refuses it, else a mark of X that Run refuses. So a refused token never
// turns into a value that could go to the supply.
void refused_token(char* slot, size_t size, const char* token, bool whole, int type, const Limits& limits)
{
    bool shown = whole && std::strlen(token) < size;
    for (const char* p = token; *p && shown; ++p)
        shown = *p > ' ' && *p < 0x7F;
    if (shown) {
        copy_text(slot, size, token);
        if (step_field_fails(slot, type, limits)) return;
    }
    std::memset(slot, 'X', size - 1);
    slot[size - 1] = '\0';
}

} // namespace

int read_prog_file(const char* name, Supply& supply)
{
    std::string found = files::existing_name(name);
    if (found.empty()) return 1;
    std::error_code ec;
    // Only a plain file: a directory gives nothing, and a pipe or a device may never end.
    if (!std::filesystem::is_regular_file(found, ec)) return 1;
    FILE* f = std::fopen(found.c_str(), "rb");
    if (!f) return 1;
    // Read into a copy: a read error (a failing disk) or a file past the bound is an open
    // error and leaves the program as it was.
    ProgRec read = supply.ProgData;
    const Limits limits{supply.VMAX, supply.CMAX};
    long budget = prog_file_bound;
    bool more = true;
    for (int i = 0; i < 10 && more; ++i) {
        char* slot[4] = {read.volt[i], read.curr[i], read.min[i], read.sec[i]};
        const size_t size[4] = {sizeof read.volt[i], sizeof read.curr[i], sizeof read.min[i],
                                sizeof read.sec[i]};
        for (int k = 0; k < 4 && more; ++k) {
            char token[16];
            bool whole = true;
            more = next_token(f, token, sizeof token, whole, budget);
            if (!more) break;
            char code[8];
            if (whole && as_code(token, static_cast<int>(size[k]) - 1, code, sizeof code))
                copy_text(slot[k], size[k], code);
            else
                refused_token(slot[k], size[k], token, whole, k + 1, limits);
        }
    }
    const bool failed = std::ferror(f) != 0 || budget < 0;
    std::fclose(f);
    if (failed) return 1;
    supply.ProgData = read;
    // The file gave every field: the operator's, whatever supply comes.
    for (auto& k : supply.step_known) k = KNOWN_ALL_STEP;
    for (auto& k : supply.step_given) k = KNOWN_ALL_STEP;
    return 0;
}

int load_prog_file(const char* name, ProgRec& out, ProgFileRefusal& why, const Limits& limits)
{
    why = {};
    std::error_code ec;
    if (std::filesystem::exists(name, ec) && !std::filesystem::is_regular_file(name, ec)) {
        why.reason = "not a plain file";
        return 1;
    }
    FILE* f = std::fopen(name, "rb");
    if (!f) {
        why.reason = std::strerror(errno);
        return 1;
    }
    static const char* const field[4] = {"voltage", "current", "minutes", "seconds"};
    ProgRec read = out;
    long budget = prog_file_bound;
    int line = 1;
    auto refuse = [&](int at, const std::string& value, const std::string& reason) {
        why.line = at;
        why.value = value;
        why.reason = reason;
        std::fclose(f);
        return 1;
    };
    for (int i = 0; i < 10; ++i) {
        char* slot[4] = {read.volt[i], read.curr[i], read.min[i], read.sec[i]};
        const int width[4] = {3, 3, 2, 2};
        for (int k = 0; k < 4; ++k) {
            char token[16];
            bool whole = true;
            if (!next_token(f, token, sizeof token, whole, budget, &line)) {
                if (std::ferror(f) || budget < 0)
                    return refuse(0, "", std::ferror(f) ? std::strerror(EIO) : "no program file (too long)");
                return refuse(line, "", "step " + std::to_string(i + 1) + " has no " + field[k]);
            }
            // Exactly the code of the field, as ZULAN writes it, and a value Run would send.
            if (!whole || std::strlen(token) != static_cast<size_t>(width[k]) ||
                !as_code(token, width[k], slot[k], static_cast<size_t>(width[k]) + 1) ||
                step_field_fails(slot[k], k + 1, limits))
                return refuse(line, whole ? token : std::string(token) + "...",
                              std::string("not a ") + field[k] + " code within the limits");
        }
    }
    char extra[16];
    bool whole = true;
    if (next_token(f, extra, sizeof extra, whole, budget, &line))
        return refuse(line, extra, "more than ten steps");
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        why.reason = std::strerror(EIO);
        return 1;
    }
    out = read;
    return 0;
}
