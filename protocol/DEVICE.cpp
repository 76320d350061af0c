// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/DEVICE.h"

#include <cstring>

// Holds the single shared instance of every device record: the command exchanges store reply
// fields here and build their set-point, preset and step commands from the same slots. The two
// helpers below bound what goes into a slot and shift digits to add or drop the decimal point.
NormRec NormData;
NormRec temp_normdata;
ProgRec ProgData;
ProgRec temp_progdata;
PreSetRec PreSetData;
char VOLTMAX[4];
char CURRMAX[4];
float VMAX;
float CMAX;
char SVOLT[20];
char SCURR[20];
int16_t edited;
uint32_t readings_taken;
uint8_t preset_known[9];
uint8_t step_known[10];

void copy_text(char* dst, size_t size, const char* src) {
    size_t n = std::strlen(src);
    // size must be at least 1, as size - 1 is unsigned and would wrap at 0.
    if (n > size - 1)
        n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

void add_del_dot(char* buf, int type) {
    switch (type) {
    case VOLT_CODE_TO_TEXT:
        // The rightmost digit moves first, so none is overwritten before it is copied: "120"
        // becomes "12.0".
        buf[3] = buf[2];
        buf[2] = '.';
        buf[4] = 0;
        break;
    case CURR_CODE_TO_TEXT:
        buf[3] = buf[2];
        buf[2] = buf[1];
        buf[1] = '.';
        buf[4] = 0;
        break;
    case VOLT_TEXT_TO_CODE:
        buf[2] = buf[3];
        buf[3] = 0;
        break;
    case CURR_TEXT_TO_CODE:
        buf[1] = buf[2];
        buf[2] = buf[3];
        buf[3] = 0;
        break;
    default:
        break;
    }
}
