// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/stored.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// One field of the records as its reads gave it, for the message.
struct Field {
    std::string name;   // "memory 6 voltage"
    std::string (*shown)(const char*);
};

// The text counts tenths of a volt, so "060" is shown as 6.0 V. atoi yields 0 when there are no
// leading digits, so a damaged field still gives a printable message.
std::string as_volts(const char* c) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f V", std::atoi(c) / 10.0);
    return b;
}
std::string as_amperes(const char* c) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f A", std::atoi(c) / 100.0);
    return b;
}
std::string as_count(const char* c) { return std::to_string(std::atoi(c)); }

// Up to three reads of a record: read() does one exchange and says whether it answered;
// the record's copy is compared whole. true with the agreed copy in the record.
template <class Rec>
bool agreed(Rec& record, const std::function<int16_t()>& read, const std::function<std::string(const Rec&, const Rec&, const Rec&)>& differs,
            std::string& why) {
    // Every read refills the same record, so each result has to be copied out before the next
    // exchange.
    Rec got[3];
    for (int n = 0; n < 3; ++n) {
        // A failed exchange ends the attempt at once, even after a good first read; only answers
        // that differ lead to a third read.
        if (const int16_t r = read(); r != EXCHANGE_OK) {
            why = exchange_failure(r);
            return false;
        }
        got[n] = record;
        // memcmp covers every byte of the record, including any behind a string's terminator, so
        // this test is stricter than the strcmp tests in the differs callbacks. Rec must be a
        // plain record without pointers for it to mean anything.
        if (n == 1 && std::memcmp(&got[0], &got[1], sizeof(Rec)) == 0)
            return true;
        if (n == 2) {
            // The first two reads are already known to differ. The record now holds the third, so
            // a match with either one leaves the agreed copy in place and nothing has to be copied
            // back.
            for (int k : {0, 1})
                if (std::memcmp(&got[k], &got[2], sizeof(Rec)) == 0)
                    return true;
        }
    }
    // The record still holds the unconfirmed third read here, so callers must not use it after
    // false.
    why = differs(got[0], got[1], got[2]);
    return false;
}

std::string three(const Field& f, const char* a, const char* b, const char* c) {
    return f.name + " differed in three reads: " + f.shown(a) + ", " + f.shown(b) + ", " + f.shown(c);
}

} // namespace

bool read_presets(Supply& s, std::string& why) {
    std::strcpy(s.PreSetData.loc, "123456789");
    return agreed<PreSetRec>(
        s.PreSetData, [&s] { return s.GETM0(); },
        [](const PreSetRec& a, const PreSetRec& b, const PreSetRec& c) {
            for (int m = 0; m < 9; ++m) {
                const std::string n = "memory " + std::to_string(m + 1);
                // Equality of a with b and of b with c covers all three pairs. Only the first
                // differing field is named, voltage before current within a memory.
                if (std::strcmp(a.volt[m], b.volt[m]) || std::strcmp(b.volt[m], c.volt[m]))
                    return three({n + " voltage", as_volts}, a.volt[m], b.volt[m], c.volt[m]);
                if (std::strcmp(a.curr[m], b.curr[m]) || std::strcmp(b.curr[m], c.curr[m]))
                    return three({n + " current", as_amperes}, a.curr[m], b.curr[m], c.curr[m]);
            }
            // Reached when every string compares equal but other bytes of the records do not.
            return std::string("the memories differed in three reads");
        },
        why);
}

bool read_program(Supply& s, std::string& why) {
    return agreed<ProgRec>(
        s.ProgData, [&s] { return s.GETP(); },
        [](const ProgRec& a, const ProgRec& b, const ProgRec& c) {
            for (int i = 0; i < 10; ++i) {
                const std::string n = "step " + std::to_string(i + 1);
                if (std::strcmp(a.volt[i], b.volt[i]) || std::strcmp(b.volt[i], c.volt[i]))
                    return three({n + " voltage", as_volts}, a.volt[i], b.volt[i], c.volt[i]);
                if (std::strcmp(a.curr[i], b.curr[i]) || std::strcmp(b.curr[i], c.curr[i]))
                    return three({n + " current", as_amperes}, a.curr[i], b.curr[i], c.curr[i]);
                if (std::strcmp(a.min[i], b.min[i]) || std::strcmp(b.min[i], c.min[i]))
                    return three({n + " minutes", as_count}, a.min[i], b.min[i], c.min[i]);
                if (std::strcmp(a.sec[i], b.sec[i]) || std::strcmp(b.sec[i], c.sec[i]))
                    return three({n + " seconds", as_count}, a.sec[i], b.sec[i], c.sec[i]);
            }
            return std::string("the program differed in three reads");
        },
        why);
}
