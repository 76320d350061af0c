// SPDX-License-Identifier: GPL-3.0-or-later
// Screen modes and the whole-screen fill.
#include "gui/screen.h"

#include "gui/mouse.h"
#include "platform/graphics.h"

// Switches the screen into one of four VGA modes through a registered BGI driver, initialises the
// mouse and clears the page, and supplies a whole-screen fill and callbacks returning constants.
int graphics_initialized = 0;

namespace {

int switch_mode(void* driver_code, int driver, int mode) {
    // Registered before initgraph, which then uses the driver in memory instead of loading a file.
    registerfarbgidriver(driver_code);
    initgraph(&driver, &mode, "");
    graphics_initialized = 1;
    the_mouse.init();
    cleardevice();
    return 1;
}

} // namespace

int Screen::VGA_480_16() { return switch_mode(EGAVGA_driver_far, VGA, VGAHI); }
int Screen::VGA_350_16() { return switch_mode(EGAVGA_driver_far, VGA, VGAMED); }
int Screen::VGA_200_16() { return switch_mode(EGAVGA_driver_far, VGA, VGALO); }

int Screen::VGA_200_256() {
    // With DETECT, initgraph asks the installed driver's callback for the mode, so alwayszero
    // selects mode 0.
    installuserdriver("vga256", alwayszero);
    return switch_mode(VGA256_driver_far, DETECT, 0);
}

void Screen::fill(int color) {
    setfillstyle(SOLID_FILL, color);
    the_mouse.hide();
    bar(0, 0, getmaxx(), getmaxy());
    the_mouse.show();
}

int alwayszero() { return 0; }
int alwaysone() { return 1; }
int alwaystwo() { return 2; }
int alwaysthree() { return 3; }
int alwaysfour() { return 4; }
int alwaysfive() { return 5; }
