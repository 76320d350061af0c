// SPDX-License-Identifier: GPL-3.0-or-later
// The drawing library read back from the framebuffer.
#include "platform/graphics.h"

#include "tests/support/framebuffer.h"

#include <gtest/gtest.h>

#include <vector>

using Graphics = fb::Screen;

// The maxima are the last valid coordinates, one less than the size, so the check of colour 0 up
// to them covers the whole screen after each start.
TEST_F(Graphics, ModesReportTheirSize) {
    struct Case { const char* mode; int maxx, maxy; } cases[] = {
        {"480", 639, 479}, {"350", 639, 349}, {"200", 639, 199}, {"256", 319, 199}};
    for (const auto& c : cases) {
        fb::start(c.mode);
        EXPECT_EQ(getmaxx(), c.maxx) << c.mode;
        EXPECT_EQ(getmaxy(), c.maxy) << c.mode;
        EXPECT_TRUE(fb::all(0, 0, 0, c.maxx, c.maxy)) << c.mode;
    }
}

// The drawing colour differs from the fill so that a border would show. Columns 10 to 13 and rows
// 20 to 22 make 12 pixels; the count over the whole screen excludes strays, the second check
// places them.
TEST_F(Graphics, BarIncludesBothCornersAndHasNoBorder) {
    setcolor(15);
    setfillstyle(SOLID_FILL, 4);
    bar(10, 20, 13, 22);
    EXPECT_EQ(fb::count(4, 0, 0, 639, 479), 4 * 3);
    EXPECT_TRUE(fb::all(4, 10, 20, 13, 22));
}

TEST_F(Graphics, RectangleOutlineBothCorners) {
    setcolor(14);
    rectangle(5, 5, 9, 8);
    // One hex digit a pixel, E being colour 14. The range starts and ends one pixel outside the
    // rectangle, so the zeros show that it goes no further.
    EXPECT_EQ(fb::row(5, 4, 10), "0EEEEE0");
    EXPECT_EQ(fb::row(6, 4, 10), "0E000E0");
    EXPECT_EQ(fb::row(8, 4, 10), "0EEEEE0");
    EXPECT_EQ(fb::column(9, 4, 9), "0EEEE0");
}

TEST_F(Graphics, DottedLineAndThickLine) {
    setcolor(15);
    setlinestyle(DOTTED_LINE, 0, NORM_WIDTH);
    line(0, 0, 9, 0);
    EXPECT_EQ(fb::row(0, 0, 9), "FF00FF00FF");
    setlinestyle(SOLID_LINE, 0, THICK_WIDTH);
    line(20, 10, 24, 10);
    // Three pixels centred on the line: rows 9 to 11 for y = 10. The vertical line below widens
    // sideways instead, to columns 29 to 31.
    EXPECT_EQ(fb::column(22, 8, 12), "0FFF0");
    line(30, 20, 30, 22);
    EXPECT_EQ(fb::row(21, 28, 32), "0FFF0");
}

TEST_F(Graphics, XorDrawnTwiceLeavesNothing) {
    setfillstyle(SOLID_FILL, 7);
    bar(0, 0, 50, 50);
    setwritemode(XOR_PUT);
    setcolor(15);
    setlinestyle(DOTTED_LINE, 0, NORM_WIDTH);
    rectangle(10, 10, 40, 30);
    // 7 ^ 15 is 8, and drawing again gives 8 ^ 15 = 7. A corner drawn by both of its sides within
    // one call would already be back at 7 here.
    EXPECT_EQ(fb::at(10, 10), 7 ^ 15);
    rectangle(10, 10, 40, 30);
    setwritemode(COPY_PUT);
    EXPECT_TRUE(fb::all(7, 0, 0, 50, 50));
}

TEST_F(Graphics, TextJustificationAndMetrics) {
    settextstyle(DEFAULT_FONT, HORIZ_DIR, 1);
    EXPECT_EQ(textwidth("ABC"), 24);
    EXPECT_EQ(textheight("ABC"), 8);
    settextstyle(DEFAULT_FONT, HORIZ_DIR, 2);
    EXPECT_EQ(textwidth("ABC"), 48);
    EXPECT_EQ(textheight("A"), 16);
    textsettingstype t;
    gettextsettings(&t);
    EXPECT_EQ(t.direction, HORIZ_DIR);
    EXPECT_EQ(t.charsize, 2);

    // The glyph's ink lies inside its 8x8 cell at the anchor the justification names.
    struct Case { int h, v, x, y, left, top; } cases[] = {
        {LEFT_TEXT, TOP_TEXT, 100, 100, 100, 100},
        {CENTER_TEXT, CENTER_TEXT, 100, 100, 96, 96},
        {LEFT_TEXT, CENTER_TEXT, 100, 100, 100, 96},
    };
    for (const auto& c : cases) {
        fb::start();
        setcolor(15);
        settextstyle(DEFAULT_FONT, HORIZ_DIR, 1);
        settextjustify(c.h, c.v);
        outtextxy(c.x, c.y, "H");
        const int inside = fb::count(15, c.left, c.top, c.left + 7, c.top + 7);
        EXPECT_GT(inside, 10) << c.h << "," << c.v;
        // Equal counts mean that no ink fell outside the cell. The screen is started afresh for
        // each case, or the earlier letters would be counted too.
        EXPECT_EQ(fb::count(15, 0, 0, 639, 479), inside) << c.h << "," << c.v;
    }
}

TEST_F(Graphics, TextAtSizeTwoIsSizeOneScaled) {
    setcolor(15);
    settextstyle(DEFAULT_FONT, HORIZ_DIR, 1);
    outtextxy(0, 0, "Z");
    std::vector<int> small;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            small.push_back(fb::at(x, y));
    settextstyle(DEFAULT_FONT, HORIZ_DIR, 2);
    outtextxy(100, 0, "Z");
    // Each small pixel becomes a 2x2 block: x = 5, y = 3 looks up 1 * 8 + 2 = 10, the pixel at
    // column 2 of row 1.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(fb::at(100 + x, y), small[size_t(y / 2 * 8 + x / 2)]) << x << "," << y;
}

TEST_F(Graphics, ViewportShiftsAndClips) {
    setviewport(100, 100, 109, 109, 1);
    setfillstyle(SOLID_FILL, 2);
    // Coordinates count from the viewport's corner, so this asks for 95 to 150 on the screen both
    // ways; clipping leaves 100 to 109, which is 10 x 10 = 100 pixels.
    bar(-5, -5, 50, 50);
    viewporttype v;
    getviewsettings(&v);
    EXPECT_EQ(v.left, 100);
    EXPECT_EQ(v.clip, 1);
    EXPECT_EQ(fb::count(2, 0, 0, 639, 479), 100);
    EXPECT_TRUE(fb::all(2, 100, 100, 109, 109));
    setviewport(0, 0, 639, 479, 1);
}

TEST_F(Graphics, ImageBlockRoundTripsExactly) {
    // An odd width, so that the last byte of each row is only half used, and a pattern that would
    // betray shifted or swapped pixels.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 31; ++x)
            putpixel(200 + x, 100 + y, (x * 7 + y * 3) % 16);
    const unsigned size = imagesize(200, 100, 230, 129);
    EXPECT_EQ(size, 4u + 30u * 16u);   // 31 pixels a row: 16 bytes
    std::vector<unsigned char> block(size);
    getimage(200, 100, 230, 129, block.data());
    // The header holds width and height less one, low byte first: 30 for 31 columns, 29 for 30
    // rows.
    EXPECT_EQ(block[0] | block[1] << 8, 30);
    EXPECT_EQ(block[2] | block[3] << 8, 29);
    // Two pixels a byte, the left one in the high half: colours 0 and 7 open the first row.
    EXPECT_EQ(block[4], (0 << 4) | 7);
    setfillstyle(SOLID_FILL, 0);
    bar(0, 0, 639, 479);
    putimage(10, 20, block.data(), COPY_PUT);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 31; ++x)
            ASSERT_EQ(fb::at(10 + x, 20 + y), (x * 7 + y * 3) % 16) << x << "," << y;
    // Just right of the last column, 10 + 30 = 40: the unused half byte is not drawn.
    EXPECT_EQ(fb::at(41, 20), 0);
    EXPECT_EQ(imagesize(0, 0, 19, 19), 204u);
}

TEST_F(Graphics, OversizedImageIsRefusedWithoutTouchingTheBuffer) {
    // At two pixels a byte this would need 4 + 320 * 480 = 153604 bytes, more than 16 bits can
    // hold; 0xFFFF reports that.
    EXPECT_EQ(imagesize(0, 0, 639, 479), 0xFFFFu);
    std::vector<unsigned char> guard(8, 0xAB);
    getimage(0, 0, 639, 479, guard.data());
    for (unsigned char b : guard)
        EXPECT_EQ(b, 0xAB);
    // 0x027F is 639 and 0x01DF is 479. No pixel data follows the header, so putimage has to refuse
    // on the size alone, before reading further.
    unsigned char huge[4] = {0x7F, 0x02, 0xDF, 0x01};   // 640x480 header
    putimage(0, 0, huge, COPY_PUT);
    EXPECT_TRUE(fb::all(0, 0, 0, 639, 479));
}

TEST_F(Graphics, RadioMarksAreRound) {
    setfillstyle(SOLID_FILL, 7);
    bar(40, 40, 60, 60);
    setcolor(0);
    setfillstyle(SOLID_FILL, 8);
    fillellipse(50, 50, 3, 3);
    // From x = 46: background, rim at 47, five filled pixels, rim at 53, background.
    EXPECT_EQ(fb::row(50, 46, 54), "708888807");
    EXPECT_EQ(fb::at(50, 50), 8);   // inside
    EXPECT_EQ(fb::at(53, 50), 0);   // rim
    EXPECT_EQ(fb::at(50, 47), 0);
    EXPECT_EQ(fb::at(54, 50), 7);   // outside
    // Symmetric in both axes.
    for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx) {
            EXPECT_EQ(fb::at(50 + dx, 50 + dy), fb::at(50 - dx, 50 + dy)) << dx << "," << dy;
            // Swapping dx and dy mirrors across the diagonal, which an ellipse with unequal radii
            // would fail.
            EXPECT_EQ(fb::at(50 + dx, 50 + dy), fb::at(50 + dy, 50 + dx)) << dx << "," << dy;
        }
    // An arc's half circle: black upper-left, white lower-right, as a sunken radio ring.
    fb::start();
    setfillstyle(SOLID_FILL, 7);
    bar(0, 0, 20, 20);
    setcolor(0);
    // Angles run anticlockwise from the right, so 45 to 225 passes the top and the left. The
    // second arc's end is below its start: it runs on through 360, by the bottom and the right.
    arc(10, 10, 45, 225, 5);
    setcolor(15);
    arc(10, 10, 225, 45, 5);
    EXPECT_EQ(fb::at(10, 5), 0);    // top
    EXPECT_EQ(fb::at(5, 10), 0);    // left
    EXPECT_EQ(fb::at(10, 15), 15);  // bottom
    EXPECT_EQ(fb::at(15, 10), 15);  // right
    EXPECT_EQ(fb::at(10, 10), 7);   // inside keeps its colour
}
