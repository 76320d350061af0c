// SPDX-License-Identifier: GPL-3.0-or-later
// Screen modes and the whole-screen fill. One global instance, `screen`, in the main module.
#pragma once

extern int graphics_initialized;   // 1 after the first mode switch

class Screen {
public:
    int VGA_480_16();   // 640x480, 16 colours; always 1
    int VGA_350_16();   // 640x350, 16 colours
    int VGA_200_16();   // 640x200, 16 colours
    int VGA_200_256();  // 320x200, 256 colours
    void fill(int color);
};

int alwayszero();
int alwaysone();
int alwaystwo();
int alwaysthree();
int alwaysfour();
int alwaysfive();
