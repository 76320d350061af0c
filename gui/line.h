// SPDX-License-Identifier: GPL-3.0-or-later
// A straight segment in one colour and thickness, used as a separator. It saves nothing and
// has no hide: the frame it is drawn in restores the area.
#pragma once

#include "gui/point.h"

class Line : public Point {
public:
    int x2;       // end x; the start is Point's x
    int y2;       // end y; the start is Point's y
    int style;    // thickness handed to the drawing library: 1 normal, 3 thick

    void init(int x1, int y1, int x2, int y2, int color, int style);  // draws nothing
    void show();
    void outline();       // dotted XOR copy of the segment; a second call erases it

    int Getx2();
    int Gety2();
    int Getstyle();

    int starthit();       // 1 when the pointer is within 3 pixels of the start on both axes
    int endhit();         // the same around the end

    void new_start(int x, int y);   // these move an end without drawing
    void new_end(int x, int y);
    void end_to_start();            // the start takes the end's coordinates
    void start_to_end();            // the end takes the start's coordinates
    void swap_ends();
};
