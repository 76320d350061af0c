// SPDX-License-Identifier: GPL-3.0-or-later
// Base of every widget: position, colour and the saved screen area under the widget, which
// can be spilled to a temporary file and brought back.
#pragma once

#include <cstdint>

class Point {
public:
    int x;
    int y;
    int color;
    unsigned char* saved_image;   // owned; null when not saving or while spilled
    uint32_t image_size;          // imagesize() of the saved area; low 16 bits used
    char spill_name[80];
    int spilled;

    Point();
    ~Point();                     // brings a spilled image back, then frees it; draws nothing

    int write_background();       // 1: image moved to a file in the current directory; 0: not
    int read_background();        // 1: image back in memory and file deleted; 0: not spilled / unreadable
    void elim();                  // frees the saved image (reading a spilled one back first)

    int Getx();
    int Gety();
    int Getcolor();
};
