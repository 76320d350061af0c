// SPDX-License-Identifier: GPL-3.0-or-later
// The drawing library: our own implementation of the graphics operations the toolkit calls,
// with the classic names and argument orders, on an indexed framebuffer (one byte per pixel
// holding a colour number). Coordinates are pixels, origin top-left; two-corner rectangles
// include both corners. Drawing is clipped to the viewport. Result codes are not reported.
#pragma once

enum graphics_constants {
    DETECT = 0, VGA = 9,
    VGALO = 0, VGAMED = 1, VGAHI = 2,

    DEFAULT_FONT = 0,
    HORIZ_DIR = 0, VERT_DIR = 1,
    LEFT_TEXT = 0, CENTER_TEXT = 1, RIGHT_TEXT = 2,
    BOTTOM_TEXT = 0, TOP_TEXT = 2,

    EMPTY_FILL = 0, SOLID_FILL = 1,
    SOLID_LINE = 0, DOTTED_LINE = 1,
    NORM_WIDTH = 1, THICK_WIDTH = 3,
    COPY_PUT = 0, XOR_PUT = 1,

    grOk = 0, grNotDetected = -2,
};

enum COLORS {
    BLACK, BLUE, GREEN, CYAN, RED, MAGENTA, BROWN, LIGHTGRAY,
    DARKGRAY, LIGHTBLUE, LIGHTGREEN, LIGHTCYAN, LIGHTRED, LIGHTMAGENTA, YELLOW, WHITE
};

struct textsettingstype {
    int font;
    int direction;
    int charsize;
    int horiz;
    int vert;
};

struct viewporttype {
    int left, top, right, bottom;
    int clip;
};

// Driver "code linked into the program": registering it is what lets initgraph start
// without reading a driver file. The values are tokens, not code.
extern char EGAVGA_driver_far[];
extern char VGA256_driver_far[];
int registerfarbgidriver(void* driver);
int installuserdriver(const char* name, int (*detect)());

// Opens graphics in the given driver and mode (the display window, or the headless
// framebuffer); *driver 0 asks the installed user driver's detect function.
void initgraph(int* driver, int* mode, const char* path);
void closegraph();              // back to text mode: the window closes
// grOk, or grNotDetected after an initgraph that found no display to open (the window
// backend without a display); read once, then grOk again.
int graphresult();
void cleardevice();             // whole screen colour 0, current position (0,0)

int getmaxx();
int getmaxy();
int getmaxcolor();

void setcolor(int color);
int getcolor();
void setfillstyle(int pattern, int color);
void setlinestyle(int style, unsigned pattern, int thickness);
void setwritemode(int mode);

void putpixel(int x, int y, int color);
unsigned getpixel(int x, int y);
void bar(int left, int top, int right, int bottom);
void rectangle(int left, int top, int right, int bottom);
void line(int x1, int y1, int x2, int y2);
void moveto(int x, int y);
void lineto(int x, int y);
// Angles in degrees, counter-clockwise from 3 o'clock; radii in pixels.
void arc(int x, int y, int stangle, int endangle, int radius);
void fillellipse(int x, int y, int xradius, int yradius);

void settextstyle(int font, int direction, int charsize);
void settextjustify(int horiz, int vert);
void outtextxy(int x, int y, const char* text);
int textwidth(const char* text);
int textheight(const char* text);
void gettextsettings(textsettingstype* settings);

void getviewsettings(viewporttype* viewport);
void setviewport(int left, int top, int right, int bottom, int clip);

// Image blocks: 4-byte header (width-1, height-1 as 16-bit little-endian), then the rows top
// to bottom, two pixels per byte, high nibble first, each row padded to a whole byte.
// imagesize returns 0xFFFF when the block would not fit a 16-bit count; getimage and
// putimage then do nothing.
unsigned imagesize(int left, int top, int right, int bottom);
void getimage(int left, int top, int right, int bottom, void* bitmap);
void putimage(int left, int top, const void* bitmap, int op);
