// SPDX-License-Identifier: GPL-3.0-or-later
// The drawing library on the indexed framebuffer of display.cpp. Coordinates given to the
// drawing operations are relative to the viewport; with clipping on, nothing lands outside
// it, and nothing ever lands outside the screen.
#include "platform/graphics.h"

#include "platform/display.h"
#include "platform/font.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Draws lines, shapes, text and image blocks as colour numbers straight into the framebuffer of
// the open display. The shared state g holds the colours, line pattern, viewport and current
// position that the drawing calls read. initgraph opens the display and resets g, so it comes
// before any drawing; until then the drawing calls leave no pixels. Single pixels go through plot,
// which adds the viewport origin, and plot_abs, which clips and masks them, while bar and
// cleardevice fill memory directly. Public drawing calls end in display::touch, so the picture
// appears at a later poll point.
char EGAVGA_driver_far[] = "EGAVGA";
char VGA256_driver_far[] = "VGA256";

namespace {

// The drawing state behind all calls. initgraph refills it with a positional initialiser, so a
// field added or moved here must be matched there.
struct Graph {
    // Error of the last initgraph, held until graphresult reads and clears it.
    int result = 0;
    int colour = 15;
    int fill_pattern = SOLID_FILL, fill_colour = 15;
    int line_style = SOLID_LINE, thickness = NORM_WIDTH;
    // Sixteen pixels of line, top bit first; a set bit draws.
    unsigned line_pattern = 0xFFFF;
    int write_mode = COPY_PUT;
    int cx = 0, cy = 0;                       // current position, viewport-relative
    textsettingstype text{DEFAULT_FONT, HORIZ_DIR, 1, LEFT_TEXT, TOP_TEXT};
    viewporttype view{0, 0, 639, 479, 1};
    // Set by installuserdriver before initgraph runs, so it has to survive the reset there.
    int (*user_detect)() = nullptr;
    int max_x = 639, max_y = 479;             // what getmaxx/getmaxy report
};

Graph g;

inline bool on() { return display::is_open(); }

// One pixel in screen coordinates, honouring the clip rectangle; op is COPY_PUT or XOR_PUT.
inline void plot_abs(int x, int y, int c, int op) {
    // The framebuffer exists only while graphics mode is on, so this test must come before
    // pixels() is used.
    if (!on())
        return;
    const int w = display::width(), h = display::height();
    if (x < 0 || y < 0 || x >= w || y >= h)
        return;
    // All four viewport edges are inclusive. The screen test above is still needed, because
    // setviewport accepts a rectangle reaching past the screen.
    if (g.view.clip &&
        (x < g.view.left || x > g.view.right || y < g.view.top || y > g.view.bottom))
        return;
    uint8_t& p = display::pixels()[size_t(y) * w + x];
    // Colours are stored unmasked and cut to the mode's depth here: 255 becomes 15 in 16 colours.
    // XOR stays within the same bits, so 5 ^ 15 gives 10 and a second XOR with 15 gives 5 back.
    const uint8_t mask = display::colours() == 256 ? 0xFF : 0x0F;
    if (op == XOR_PUT)
        p = uint8_t((p ^ c) & mask);
    else
        p = uint8_t(c & mask);
}

inline void plot(int x, int y, int c, int op) { plot_abs(x + g.view.left, y + g.view.top, c, op); }

// A line in the current colour, style, thickness and write mode; `step` counts pixels along
// the line for the pattern (each line starts the pattern anew).
void draw_line(int x1, int y1, int x2, int y2) {
    // Bresenham's algorithm for every direction; err weighs the steps in x against those in y.
    // From (0,0) to (4,2) err starts at 2 and the pixels are (0,0), (1,0), (2,1), (3,1), (4,2).
    const int dx = std::abs(x2 - x1), dy = std::abs(y2 - y1);
    const int sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
    const bool steep = dy > dx;   // thick lines grow across the major axis
    const unsigned pattern = g.line_pattern & 0xFFFF;
    int err = dx - dy, x = x1, y = y1, step = 0;
    for (;;) {
        // The pattern repeats every 16 steps: 0xCCCC draws two pixels, skips two, and so on.
        if (pattern & (0x8000u >> (step & 15))) {
            if (g.thickness == THICK_WIDTH) {
                for (int k = -1; k <= 1; ++k)
                    steep ? plot(x + k, y, g.colour, g.write_mode) : plot(x, y + k, g.colour, g.write_mode);
            } else {
                plot(x, y, g.colour, g.write_mode);
            }
        }
        ++step;
        // Tested after plotting, so both end points are drawn and a line of zero length is one
        // pixel.
        if (x == x2 && y == y2)
            break;
        // Both tests use the value from before either step, which lets x and y move together for a
        // diagonal step.
        const int e2 = 2 * err;
        if (e2 > -dy) { err -= dy; x += sx; }
        if (e2 < dx) { err += dx; y += sy; }
    }
}

// Size of an image block: a 4-byte header, then rows of one byte per pixel in 256 colours or two
// pixels per byte in 16, odd widths rounded up. A 5x3 block takes 4 + 3 * 3 = 13 bytes in 16
// colours and 19 in 256. 0xFFFF means too large, and getimage and putimage then do nothing.
unsigned block_bytes(int w, int h, int colours) {
    const unsigned long row = colours == 256 ? unsigned(w) : unsigned((w + 1) / 2);
    const unsigned long n = 4 + row * unsigned(h);
    return n > 0xFFFE ? 0xFFFF : unsigned(n);
}

} // namespace

// Drivers are recognised by the address of the arrays above, not by their text; an equal string
// elsewhere is refused.
int registerfarbgidriver(void* driver) {
    if (driver == EGAVGA_driver_far)
        return VGA;
    if (driver == VGA256_driver_far)
        return 0;
    return -4;   // invalid driver
}

// Only the detect function is kept; initgraph calls it when the driver is DETECT.
int installuserdriver(const char*, int (*detect)()) {
    g.user_detect = detect;
    return 10;   // the first user driver number
}

// A null driver or mode pointer selects VGA or VGAHI. Failure is reported only through
// graphresult.
void initgraph(int* driver, int* mode, const char*) {
    int w = 640, h = 480, colours = 16;
    int d = driver ? *driver : VGA;
    int m = mode ? *mode : VGAHI;
    // The number from the detect function is handed back through mode but does not affect the
    // size.
    if (d == DETECT) {
        // The 256-colour driver, whose only mode here is 320x200.
        m = g.user_detect ? g.user_detect() : 0;
        w = 320, h = 200, colours = 256;
        if (mode)
            *mode = m;
    } else {
        switch (m) {
        case VGALO: h = 200; break;
        case VGAMED: h = 350; break;
        default: h = 480; break;
        }
    }
    // The display is opened before g is reset, so a failure changes nothing in g but the result.
    if (!display::open(w, h, colours)) {
        g.result = -2;   // grNotDetected: no display to show graphics on
        return;
    }
    // Colours start at the highest number of the mode, the viewport covers the whole screen with
    // clipping on, and the detect function is carried over for a later initgraph.
    g = Graph{0, colours == 256 ? 255 : 15, SOLID_FILL, colours == 256 ? 255 : 15, SOLID_LINE,
              NORM_WIDTH, 0xFFFF, COPY_PUT, 0, 0,
              {DEFAULT_FONT, HORIZ_DIR, 1, LEFT_TEXT, TOP_TEXT}, {0, 0, w - 1, h - 1, 1},
              g.user_detect, w - 1, h - 1};
    cleardevice();
}

void closegraph() { display::close(); }

// Reading clears the error, so a second call returns 0; callers that need the value twice must
// keep it.
int graphresult() {
    const int r = g.result;
    g.result = 0;
    return r;
}

// Clears the whole screen, not just the viewport, and moves the current position back to the
// viewport's origin.
void cleardevice() {
    if (!on())
        return;
    std::memset(display::pixels(), 0, size_t(display::width()) * display::height());
    g.cx = g.cy = 0;
    display::touch();
}

int getmaxx() { return g.max_x; }
int getmaxy() { return g.max_y; }
int getmaxcolor() { return on() && display::colours() == 256 ? 255 : 15; }

void setcolor(int color) { g.colour = color; }
int getcolor() { return g.colour; }
void setfillstyle(int pattern, int color) {
    g.fill_pattern = pattern;
    g.fill_colour = color;
}

void setlinestyle(int style, unsigned pattern, int thickness) {
    g.line_style = style;
    switch (style) {
    case DOTTED_LINE: g.line_pattern = 0xCCCC; break;
    // In bits 1111100001111000: five pixels on, four off, four on, three off.
    case 2: g.line_pattern = 0xF878; break;      // centre line
    case 3: g.line_pattern = 0xF8F8; break;      // dashed
    case 4: g.line_pattern = pattern & 0xFFFF; break;   // user pattern
    default: g.line_pattern = 0xFFFF; break;
    }
    g.thickness = thickness == THICK_WIDTH ? THICK_WIDTH : NORM_WIDTH;
}

// Applies to lines, rectangles and arcs; bars, ellipses, text and putpixel always overwrite.
void setwritemode(int mode) { g.write_mode = mode == XOR_PUT ? XOR_PUT : COPY_PUT; }

void putpixel(int x, int y, int color) {
    plot(x, y, color, COPY_PUT);
    display::touch();
}

// Viewport-relative like plot, but clipping is not applied: a pixel outside the viewport is still
// read if it is on the screen. Off the screen, or with graphics off, the answer is 0.
unsigned getpixel(int x, int y) {
    if (!on())
        return 0;
    x += g.view.left;
    y += g.view.top;
    if (x < 0 || y < 0 || x >= display::width() || y >= display::height())
        return 0;
    return display::pixels()[size_t(y) * display::width() + x];
}

void bar(int left, int top, int right, int bottom) {
    if (left > right) std::swap(left, right);
    if (top > bottom) std::swap(top, bottom);
    if (!on())
        return;
    // EMPTY_FILL paints colour 0; every other pattern paints the fill colour solid.
    const int c = g.fill_pattern == EMPTY_FILL ? 0 : g.fill_colour;
    // Clipped once, then filled a row at a time.
    int l = left + g.view.left, t = top + g.view.top, r = right + g.view.left, b = bottom + g.view.top;
    // With the viewport (100,50)-(199,99), bar(-10,10,200,20) becomes columns 90 to 300 and rows
    // 60 to 70, and is cut here to columns 100 to 199.
    if (g.view.clip) {
        l = std::max(l, g.view.left);
        t = std::max(t, g.view.top);
        r = std::min(r, g.view.right);
        b = std::min(b, g.view.bottom);
    }
    const int w = display::width();
    l = std::max(l, 0);
    t = std::max(t, 0);
    r = std::min(r, w - 1);
    b = std::min(b, display::height() - 1);
    // The fill bypasses plot_abs, so the colour has to be masked here as well.
    const uint8_t v = uint8_t(c & (display::colours() == 256 ? 0xFF : 0x0F));
    // The test l <= r matters: when clipping leaves no columns, the length would be zero or
    // negative and turn into a huge size_t.
    for (int y = t; y <= b && l <= r; ++y)
        std::memset(display::pixels() + size_t(y) * w + l, v, size_t(r - l + 1));
    display::touch();
}

// Each side's pixels once, so an XOR rectangle drawn twice leaves no trace at the corners.
void rectangle(int left, int top, int right, int bottom) {
    if (left > right) std::swap(left, right);
    if (top > bottom) std::swap(top, bottom);
    draw_line(left, top, right, top);
    if (bottom != top)
        draw_line(left, bottom, right, bottom);
    // The sides leave out the corner rows. With only two rows, top + 1 would lie below bottom - 1
    // and draw_line would run backwards over the corners.
    if (bottom - top >= 2) {
        draw_line(left, top + 1, left, bottom - 1);
        if (right != left)
            draw_line(right, top + 1, right, bottom - 1);
    }
    display::touch();
}

void line(int x1, int y1, int x2, int y2) {
    draw_line(x1, y1, x2, y2);
    display::touch();
}

void moveto(int x, int y) {
    g.cx = x;
    g.cy = y;
}

void lineto(int x, int y) {
    draw_line(g.cx, g.cy, x, y);
    g.cx = x;
    g.cy = y;
    display::touch();
}

// The circle's points from the midpoint algorithm, each kept when its angle (counter-
// clockwise from 3 o'clock, y up) lies in [stangle, endangle]; endangle below stangle wraps.
void arc(int x, int y, int stangle, int endangle, int radius) {
    if (radius < 0)
        return;
    // Angles are brought into 0 to 360: -90 becomes 270 and 450 becomes 90.
    double a0 = std::fmod(stangle, 360.0), a1 = std::fmod(endangle, 360.0);
    if (a0 < 0) a0 += 360;
    if (a1 < 0) a1 += 360;
    // 0 to 360 reduces to 0 to 0, so a full circle must be recognised from the original angles.
    // Equal angles as given keep only points at exactly that angle.
    const bool full = endangle - stangle >= 360 || (a0 == a1 && endangle != stangle);
    auto keep = [&](int dx, int dy) {
        if (full)
            return true;
        // dy is negated because screen rows count downwards while angles count with y up.
        double a = std::atan2(double(-dy), double(dx)) * 180.0 / M_PI;
        if (a < 0) a += 360;
        // An arc from 350 to 10 wraps, so a point is kept at 350 or above, or at 10 or below.
        return a0 <= a1 ? (a >= a0 && a <= a1) : (a >= a0 || a <= a1);
    };
    auto put = [&](int dx, int dy) {
        if (keep(dx, dy))
            plot(x + dx, y + dy, g.colour, g.write_mode);
    };
    // Walks one eighth of the circle, moving px inwards whenever err is not negative. Radius 3
    // gives (3,0), (3,1), (2,2), and the mirror images supply the rest.
    int px = radius, py = 0, err = 1 - radius;
    // Eight-way symmetry; points on the axes and diagonals are drawn once.
    while (px >= py) {
        const int pts[8][2] = {{px, py}, {py, px}, {-py, px}, {-px, py},
                               {-px, -py}, {-py, -px}, {py, -px}, {px, -py}};
        for (int i = 0; i < 8; ++i) {
            bool dup = false;
            // In XOR mode a point plotted twice would vanish; (3,0) has only four distinct mirror
            // images among its eight.
            for (int j = 0; j < i; ++j)
                dup = dup || (pts[j][0] == pts[i][0] && pts[j][1] == pts[i][1]);
            if (!dup)
                put(pts[i][0], pts[i][1]);
        }
        ++py;
        if (err < 0) {
            err += 2 * py + 1;
        } else {
            --px;
            err += 2 * (py - px) + 1;
        }
    }
    display::touch();
}

// Filled with the fill colour inside, the rim in the current colour (solid, copy mode). The
// rim is every pixel of the filled shape with a neighbour outside it.
void fillellipse(int x, int y, int xradius, int yradius) {
    if (xradius < 0 || yradius < 0)
        return;
    const int c = g.fill_pattern == EMPTY_FILL ? 0 : g.fill_colour;
    // A pixel is inside when its centre lies within the ellipse grown by half a pixel, which
    // keeps small circles round and symmetric in every direction.
    const double ax = xradius + 0.5, by = yradius + 0.5;
    // For radii of 2, row 2 gives 2.5 * sqrt(1 - 4 / 6.25) = 1.5, so 1, and rows 0 and 1 give 2:
    // the rows are 3, 5, 5, 5 and 3 pixels wide.
    auto half = [&](int dy) {   // half-width of row dy; -1 outside the ellipse
        if (dy < -yradius || dy > yradius)
            return -1;
        const double t = 1.0 - (dy * dy) / (by * by);
        return t <= 0 ? -1 : std::min(xradius, int(std::floor(ax * std::sqrt(t))));
    };
    for (int dy = -yradius; dy <= yradius; ++dy) {
        const int hw = half(dy), up = half(dy - 1), down = half(dy + 1);
        for (int dx = -hw; dx <= hw; ++dx) {
            const int a = std::abs(dx);
            // A row outside the ellipse has half-width -1, which makes every pixel of the top and
            // bottom rows rim.
            const bool rim = a == hw || a > up || a > down;
            plot(x + dx, y + dy, rim ? g.colour : c, COPY_PUT);
        }
    }
    display::touch();
}

void settextstyle(int font, int direction, int charsize) {
    g.text.font = font;
    g.text.direction = direction == VERT_DIR ? VERT_DIR : HORIZ_DIR;
    g.text.charsize = std::clamp(charsize, 1, 10);
}

void settextjustify(int horiz, int vert) {
    g.text.horiz = horiz;
    g.text.vert = vert;
}

// Widths and heights are measured along and across the text, whatever its direction.
int textwidth(const char* text) { return text ? int(std::strlen(text)) * 8 * g.text.charsize : 0; }
int textheight(const char*) { return 8 * g.text.charsize; }
void gettextsettings(textsettingstype* settings) {
    if (settings)
        *settings = g.text;
}

// Text in the current colour; only the glyphs' set pixels are drawn. Vertical text reads
// bottom to top.
void outtextxy(int x, int y, const char* text) {
    if (!text)
        return;
    const int n = g.text.charsize;
    const int len = int(std::strlen(text)) * 8 * n, thick = 8 * n;
    const bool vert = g.text.direction == VERT_DIR;
    // Distance from the start of the text to the given point. "AB" at size 2 is 32 pixels long, so
    // centred on x = 100 it starts at 84.
    const int along = g.text.horiz == CENTER_TEXT ? len / 2 : g.text.horiz == RIGHT_TEXT ? len : 0;
    // BOTTOM_TEXT uses thick - 1 so that the given row is the last one of the glyph cell.
    const int across = g.text.vert == CENTER_TEXT ? thick / 2
                     : g.text.vert == BOTTOM_TEXT ? thick - 1 : 0;
    for (int i = 0; text[i]; ++i) {
        const uint8_t* rows = font::glyph(static_cast<unsigned char>(text[i]));
        for (int r = 0; r < 8; ++r)
            for (int col = 0; col < 8; ++col) {
                if (!(rows[r] & (0x80 >> col)))
                    continue;
                for (int by = 0; by < n; ++by)
                    for (int bx = 0; bx < n; ++bx) {
                        const int u = i * 8 * n + col * n + bx;   // along the text
                        const int v = r * n + by;                 // across it
                        // A quarter turn: advancing along the text lowers y, and glyph rows run
                        // from left to right.
                        if (vert)
                            plot(x - across + v, y + along - u, g.colour, COPY_PUT);
                        else
                            plot(x - along + u, y - across + v, g.colour, COPY_PUT);
                    }
            }
    }
    display::touch();
}

void getviewsettings(viewporttype* viewport) {
    if (viewport)
        *viewport = g.view;
}

// The current position is relative to the viewport, so it restarts at the new origin. Pixels
// already drawn stay.
void setviewport(int left, int top, int right, int bottom, int clip) {
    g.view = viewporttype{left, top, right, bottom, clip};
    g.cx = g.cy = 0;
}

// Depends on the colour depth in use, with 16 colours assumed while graphics is off; ask in the
// mode the block will be captured in. 0xFFFF means the block is too large.
unsigned imagesize(int left, int top, int right, int bottom) {
    const int w = std::abs(right - left) + 1, h = std::abs(bottom - top) + 1;
    return block_bytes(w, h, on() ? display::colours() : 16);
}

void getimage(int left, int top, int right, int bottom, void* bitmap) {
    if (!bitmap || !on())
        return;
    if (left > right) std::swap(left, right);
    if (top > bottom) std::swap(top, bottom);
    const int w = right - left + 1, h = bottom - top + 1;
    const int colours = display::colours();
    if (block_bytes(w, h, colours) == 0xFFFF)
        return;
    auto* out = static_cast<uint8_t*>(bitmap);
    // The header holds width - 1 and height - 1, low byte first: a width of 320 is stored as 0x3F,
    // 0x01.
    out[0] = uint8_t((w - 1) & 0xFF);
    out[1] = uint8_t((w - 1) >> 8);
    out[2] = uint8_t((h - 1) & 0xFF);
    out[3] = uint8_t((h - 1) >> 8);
    uint8_t* p = out + 4;
    const int viewless_x = left + g.view.left, viewless_y = top + g.view.top;
    const uint8_t* fb = display::pixels();
    const int sw = display::width(), sh = display::height();
    // Pixels off the screen read as 0, so the block keeps its full size and row layout.
    auto read = [&](int x, int y) -> uint8_t {
        x += viewless_x;
        y += viewless_y;
        return x < 0 || y < 0 || x >= sw || y >= sh ? 0 : fb[size_t(y) * sw + x];
    };
    for (int y = 0; y < h; ++y) {
        if (colours == 256) {
            for (int x = 0; x < w; ++x)
                *p++ = read(x, y);
            continue;
        }
        for (int x = 0; x < w; x += 2) {
            const uint8_t hi = read(x, y) & 0x0F;
            // The left pixel takes the high half of the byte; an odd width leaves the last low
            // half 0.
            const uint8_t lo = x + 1 < w ? (read(x + 1, y) & 0x0F) : 0;
            *p++ = uint8_t(hi << 4 | lo);
        }
    }
}

// op: 0 copy, 1 XOR, 2 OR, 3 AND, 4 NOT (copy of the inverse).
void putimage(int left, int top, const void* bitmap, int op) {
    if (!bitmap || !on())
        return;
    const auto* in = static_cast<const uint8_t*>(bitmap);
    // The size comes from the block itself, but the depth does not: a block must be drawn in the
    // depth it was captured in, or its rows are misread.
    const int w = (in[0] | in[1] << 8) + 1, h = (in[2] | in[3] << 8) + 1;
    const int colours = display::colours();
    if (block_bytes(w, h, colours) == 0xFFFF)
        return;
    const uint8_t mask = colours == 256 ? 0xFF : 0x0F;
    const uint8_t* p = in + 4;
    const int row_bytes = colours == 256 ? w : (w + 1) / 2;
    for (int y = 0; y < h; ++y, p += row_bytes)
        for (int x = 0; x < w; ++x) {
            // In 16 colours pixel 3 is the low half of byte 1, matching the packing in getimage.
            const uint8_t v = colours == 256 ? p[x]
                            : uint8_t((x & 1) ? (p[x / 2] & 0x0F) : (p[x / 2] >> 4));
            const int sx = left + x, sy = top + y;
            switch (op) {
            case XOR_PUT: plot(sx, sy, v, XOR_PUT); break;
            // getpixel takes the same viewport-relative coordinates, so it reads the very pixel
            // that plot then writes.
            case 2: plot(sx, sy, int(getpixel(sx, sy) | v), COPY_PUT); break;
            case 3: plot(sx, sy, int(getpixel(sx, sy) & v), COPY_PUT); break;
            // The mask limits the inverse to the mode's bits: 5 becomes 10 in 16 colours and 250
            // in 256.
            case 4: plot(sx, sy, ~v & mask, COPY_PUT); break;
            default: plot(sx, sy, v, COPY_PUT); break;
            }
        }
    display::touch();
}
