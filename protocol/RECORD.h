// SPDX-License-Identifier: GPL-3.0-or-later
// The CSV log of readings, written by zulan --log and zulctl log alike. Header lines start
// with '#': program and version, port, start time (ISO 8601 with its zone), set-point and
// limits; then the column row and one row per reading, each written and flushed as it comes:
//   time_s,time_utc,voltage_V,current_A,power_W,mode,running,charge_Ah,energy_Wh
// time since the start and the same instant in ISO 8601 UTC; running 1 while a program
// runs; charge and energy integrated over the readings (trapezoids; not across a gap that a
// note marked). As JSON Lines (json set) the same: a header object, one object a reading
// with the column names as keys, a note as {"note":TEXT}.
#pragma once

#include "protocol/SUPPLY.h"

#include <cstdint>
#include <cstdio>
#include <string>

struct Record {
    FILE* file = nullptr;
    std::string path;        // "" for standard output
    bool header_done = false;
    double start_s = 0;      // steady clock at open
    bool have_last = false;  // a reading to integrate from
    double last_t = 0, last_v = 0, last_i = 0;
    double charge_Ah = 0, energy_Wh = 0;
    long long good_bytes = 0;   // bytes of complete lines in the file
    int error = 0;           // errno of the first failed write; nothing is written after it
    uint32_t last_reading = 0;  // readings_taken at the last row
    bool json = false;          // JSON Lines in place of CSV
};

// The column row of the CSV form.
extern const char RECORD_COLUMNS[];

// Opens path for writing ("-": standard output), truncating it, and starts the clock, for
// the readings of supply. 0, or the errno of the failure.
int record_open(Record& r, const std::string& path, const Supply& supply);
// The header from supply's records (SVOLT, SCURR, VOLTMAX, CURRMAX): program, version, port.
int record_header(Record& r, const Supply& supply, const char* program, const char* version, const std::string& port);
// A row from supply's NormData when its readings_taken has moved since the last row (else
// nothing: a poll without an answer writes no row). 0, or the errno of a failed write, after
// which the file ends with the last complete row.
int record_row(Record& r, const Supply& supply);
// The same from values: a header with the set-point and limits given, and one row of a
// reading (a server's front end writes them from what it was told of the supply).
struct Reading {
    double volts = 0, amperes = 0;
    bool constant_current = false, running = false;
};
int record_header(Record& r, const char* program, const char* version, const std::string& port, double set_volts,
                  double set_amperes, double max_volts, double max_amperes);
int record_reading(Record& r, const Reading& reading);
// "# text" as a line of its own; the next row does not integrate across it (a gap).
int record_note(Record& r, const std::string& text);
// Closes the file (not standard output). 0, or the errno of a failure.
int record_close(Record& r);

// A JSON string with its quotes: quotes, backslashes and every control byte (below 0x20, and
// DEL) escaped; text that is not UTF-8 (a file name's bytes, a reply's garbage) made valid,
// each byte that begins no well-formed sequence replaced by U+FFFD. Every JSON text the
// programs write (logs, zulctl's output, serve's front ends) is made with it; inline, so that
// a front end takes it without the log's records.
inline std::string json_string(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20 || c == 0x7f) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A well-formed sequence (RFC 3629): no overlong form, no surrogate, at most U+10FFFF.
        const size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            const unsigned char b = static_cast<unsigned char>(text[i + k]);
            unsigned char lo = 0x80, hi = 0xBF;
            if (k == 1) {
                if (c == 0xE0)
                    lo = 0xA0;
                else if (c == 0xED)
                    hi = 0x9F;
                else if (c == 0xF0)
                    lo = 0x90;
                else if (c == 0xF4)
                    hi = 0x8F;
            }
            ok = b >= lo && b <= hi;
        }
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";   // U+FFFD, for this one byte
            ++i;
        }
    }
    return out + "\"";
}

// The local time now in ISO 8601 with its zone, e.g. 2026-12-22T18:05:00+01:00.
std::string iso_time_now();
