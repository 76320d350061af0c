// SPDX-License-Identifier: GPL-3.0-or-later
// The design's names of the records, of the serial object and of the break handler: the
// window's supply's (PSU), which its main module defines.
#include "protocol/DEVICE.h"

#include "protocol/SUPPLY.h"
#include "serial/SERIAL.h"

NormRec& NormData = PSU.NormData;
NormRec temp_normdata;
ProgRec& ProgData = PSU.ProgData;
ProgRec temp_progdata;
PreSetRec& PreSetData = PSU.PreSetData;
char (&VOLTMAX)[4] = PSU.VOLTMAX;
char (&CURRMAX)[4] = PSU.CURRMAX;
float& VMAX = PSU.VMAX;
float& CMAX = PSU.CMAX;
char (&SVOLT)[20] = PSU.SVOLT;
char (&SCURR)[20] = PSU.SCURR;
int16_t edited;
uint32_t& readings_taken = PSU.readings_taken;
uint8_t (&preset_known)[9] = PSU.preset_known;
uint8_t (&step_known)[10] = PSU.step_known;
uint8_t (&preset_given)[9] = PSU.preset_given;
uint8_t (&step_given)[10] = PSU.step_given;

serial& Ser_Com = PSU.port;

int c_break() {
    Ser_Com.i_disable();
    return 0;
}
