// Program files: ten lines "VVV CCC MM SS" (CR LF), the four codes of each step of ProgData.
// Shared by the program editor and every program that keeps programs on disk.
#pragma once

#include "protocol/DEVICE.h"

#include <string>

// write_prog_file: ProgData into the file, through a temporary file in the same directory
// that is renamed over the old one; 0 success, non-zero when it could not be written (the
// old file is then untouched). read_prog_file: the file into ProgData, tokens across line
// ends, each cut to its slot; fields without a token keep their values. NAME.ZUL is taken
// when NAME.zul does not exist. 0 success, non-zero when the file cannot be opened.
int write_prog_file(const char* name);
int read_prog_file(const char* name);

// Why a file was not taken by load_prog_file: line 0 when the file itself could not be
// read (reason from the system), else the line (from 1) and the token that was refused,
// or the field that has no token.
struct ProgFileRefusal {
    int line = 0;
    std::string value;
    std::string reason;
};

// Reads a program file strictly into out: exactly forty tokens, every one a code that
// passes checking_code for its field. 0 when taken (out filled); 1 when refused (out
// unchanged, why says where).
int load_prog_file(const char* name, ProgRec& out, ProgFileRefusal& why);
