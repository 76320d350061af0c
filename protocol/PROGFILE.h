// SPDX-License-Identifier: GPL-3.0-or-later
// Program files: ten lines "VVV CCC MM SS" (CR LF), the four codes of each step of ProgData.
// Shared by the program editor and every program that keeps programs on disk.
#pragma once

#include "protocol/CHECKS.h"
#include "protocol/SUPPLY.h"

#include <string>

// Program files: ten lines "VVV CCC MM SS" (CR LF) in the current directory. A name is the
// file of that name, else the one that differs from it only in case.
// write_prog_file: ProgData into the file, saved as a text editor saves (through a symbolic
// link, the file's mode kept, synced; a file the user may not write is not replaced); 0
// success, non-zero when it could not be written (the old file is then untouched).
// read_prog_file: the file into ProgData, tokens across line ends; each token that is a
// plain number of its slot's width becomes that slot's code ("5" minutes is "05"), any other
// token leaves a text that Run refuses (itself when it can be shown, else X marks); fields
// without a token keep their values. Reading stops after forty tokens; a file that has not
// given them within 64 KiB is no program file. 0 success, non-zero when the file cannot be
// opened or read (ProgData is then unchanged).
// Each for a given program or supply, and under the design's names for the window's.
int write_prog_file(const char* name, const ProgRec& prog);
int read_prog_file(const char* name, Supply& supply);
inline int write_prog_file(const char* name) { return write_prog_file(name, ProgData); }
inline int read_prog_file(const char* name) { return read_prog_file(name, PSU); }

// Why a file was not taken by load_prog_file: line 0 when the file itself could not be
// read (reason from the system), else the line (from 1) and the token that was refused,
// or the field that has no token.
struct ProgFileRefusal {
    int line = 0;
    std::string value;
    std::string reason;
};

// Reads a program file strictly into out: exactly forty tokens, every one exactly its
// field's code and passing step_field_fails (what Run sends) against the limits, within the
// same 64 KiB. 0 when taken (out filled); 1 when refused (out unchanged, why says where).
int load_prog_file(const char* name, ProgRec& out, ProgFileRefusal& why, const Limits& limits);
