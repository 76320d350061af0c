// SPDX-License-Identifier: GPL-3.0-or-later
// Line: drawing in its colour and thickness, the XOR outline, the end hit squares and the
// end operations.
#include "gui/line.h"

#include "tests/gui/widget_fixture.h"

namespace {

using Lines = wt::Screen640;

TEST_F(Lines, ShowDrawsTheSegmentAndLeavesCopySolidAndItsThickness)
{
    Line l;
    l.init(480, 50, 620, 50, 0, 1);
    setfillstyle(SOLID_FILL, 7);
    // A line in colour 0 would not show on the black screen, so a grey bar goes under it first.
    // The bar also reveals any pixel drawn past the ends or on the row above.
    bar(470, 40, 630, 60);
    l.show();
    EXPECT_TRUE(row_is(50, 480, 620, 0));
    EXPECT_EQ(px(479, 50), 7);
    EXPECT_EQ(px(621, 50), 7);
    EXPECT_TRUE(row_is(49, 480, 620, 7));

    // Whatever is drawn next is copied, solid and as thick as the line was.
    Line thick;
    thick.init(100, 100, 200, 100, 4, 3);
    thick.show();
    // No line style is set here on purpose: the plain line below has to pick up the thickness that
    // show left behind.
    setcolor(14);
    line(100, 200, 200, 200);
    EXPECT_TRUE(row_is(200, 100, 200, 14)) << "solid, copy mode";
    EXPECT_TRUE(row_is(199, 101, 199, 14)) << "thickness 3";
    EXPECT_TRUE(row_is(201, 101, 199, 14)) << "thickness 3";
}

// XOR with the same colour twice gives back the old pixel, so the outline needs no saved area. It
// works only if both calls trace exactly the same pixels.
TEST_F(Lines, OutlineTwiceLeavesTheScreenAsBefore)
{
    busy_background();
    auto before = screen();
    Line l;
    l.init(10, 20, 300, 200, 15, 1);
    l.outline();
    EXPECT_NE(screen(), before);
    l.outline();
    EXPECT_EQ(screen(), before);
}

// An end is hit when the pointer is at most 3 pixels away in x and in y, corners included, which
// makes 7 by 7. The two ends lie far apart here, so a pointer near one must give 0 for the other.
TEST_F(Lines, EndHitSquaresAreSevenBySeven)
{
    Line l;
    l.init(100, 100, 300, 250, 0, 1);
    struct Case { int dx, dy, hit; } cases[] = {
        {0, 0, 1}, {3, 3, 1}, {-3, -3, 1}, {3, -3, 1}, {4, 0, 0}, {0, 4, 0}, {-4, 0, 0},
        {0, -4, 0}, {4, 4, 0},
    };
    for (auto c : cases) {
        pointer(100 + c.dx, 100 + c.dy);
        EXPECT_EQ(l.starthit(), c.hit) << "start offset " << c.dx << "," << c.dy;
        EXPECT_EQ(l.endhit(), 0);
        pointer(300 + c.dx, 250 + c.dy);
        EXPECT_EQ(l.endhit(), c.hit) << "end offset " << c.dx << "," << c.dy;
        EXPECT_EQ(l.starthit(), 0);
    }
}

// The calls build on each other: the swap gives (3, 4)-(1, 2), then end_to_start copies the end
// over the start.
TEST_F(Lines, EndOperations)
{
    Line l;
    l.init(1, 2, 3, 4, 0, 1);
    l.swap_ends();
    EXPECT_EQ(l.Getx(), 3);
    EXPECT_EQ(l.Gety(), 4);
    EXPECT_EQ(l.Getx2(), 1);
    EXPECT_EQ(l.Gety2(), 2);
    l.end_to_start();
    EXPECT_EQ(l.Getx(), 1);
    EXPECT_EQ(l.Gety(), 2);
    // Both ends are at (1, 2) by now. Moving the end away first makes the copy in start_to_end
    // visible.
    l.new_end(7, 8);
    l.start_to_end();
    EXPECT_EQ(l.Getx2(), 1);
    EXPECT_EQ(l.Gety2(), 2);
    l.new_start(9, 10);
    EXPECT_EQ(l.Getx(), 9);
    EXPECT_EQ(l.Gety(), 10);
    EXPECT_EQ(l.Getstyle(), 1);
}

} // namespace
