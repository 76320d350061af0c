// SPDX-License-Identifier: GPL-3.0-or-later
// Bevel: the message box frame's pixels, the saved area, resize and move with its panels.
#include "gui/bevel.h"

#include "tests/gui/widget_fixture.h"

namespace {

using Bevels = wt::Screen640;

// A width of 320 from x 150 puts the right edge on column 470, so the frame covers width + 1
// pixels. The inner panel starts four pixels in and is eight smaller: 150 + 4 = 154 and 154 + 312
// = 466.
TEST_F(Bevels, MessageBoxFrame)
{
    Bevel b;
    b.init(150, 200, 320, 65, 0, 1);
    b.show();
    // Raised rim: white top and left, dark grey bottom and right, two pixels each.
    EXPECT_TRUE(row_is(200, 150, 469, 15));
    // The second ring is one pixel in from the first, and its light line stops one short because
    // the grey column owns the top right corner.
    EXPECT_TRUE(row_is(201, 151, 468, 15));
    EXPECT_TRUE(column_is(150, 200, 264, 15));
    EXPECT_TRUE(column_is(151, 201, 263, 15));
    EXPECT_TRUE(row_is(265, 150, 470, 8));
    EXPECT_TRUE(row_is(264, 151, 469, 8));
    EXPECT_TRUE(column_is(470, 200, 265, 8));
    EXPECT_TRUE(column_is(469, 201, 264, 8));
    // The rim between the two panels is the fill colour.
    EXPECT_TRUE(row_is(202, 152, 468, 7));
    EXPECT_TRUE(row_is(203, 152, 468, 7));
    // Sunken face (154, 204)-(466, 261): dark grey top and left, white bottom and right.
    EXPECT_TRUE(row_is(204, 154, 465, 8));
    EXPECT_TRUE(row_is(205, 155, 464, 8));
    EXPECT_TRUE(column_is(154, 204, 260, 8));
    EXPECT_TRUE(row_is(261, 154, 466, 15));
    EXPECT_TRUE(column_is(466, 204, 261, 15));
    EXPECT_EQ(px(300, 230), 7);
    EXPECT_EQ(px(471, 230), 0);
    EXPECT_EQ(px(300, 266), 0);
}

TEST_F(Bevels, HideRestoresOnlyWhenSaving)
{
    // A patterned background is needed here: on a uniform one, a hide that merely painted a fill
    // could pass for a restore.
    busy_background();
    auto before = screen();
    Bevel saving;
    saving.init(150, 200, 320, 65, 0, 1);
    saving.show();
    saving.hide();
    EXPECT_EQ(screen(), before);
    EXPECT_EQ(saving.outer->isshown(), 0);
    EXPECT_EQ(saving.inner->isshown(), 0);

    Bevel plain;
    plain.init(475, 25, 150, 122, 0, 0);
    plain.show();
    auto drawn = screen();
    plain.hide();
    EXPECT_EQ(screen(), drawn);
}

TEST_F(Bevels, ColourReachesBothPanels)
{
    Bevel b;
    b.init(10, 10, 100, 100, 1, 0);
    b.setbevelcolor(3);
    b.show();
    EXPECT_EQ(px(12, 50), 3) << "outer rim";
    EXPECT_EQ(px(50, 50), 3) << "inner face";
}

// The outer panel stops at 10. The inner one would be 10 - 8 = 2 by the usual inset, but it has
// its own floor of 5.
TEST_F(Bevels, ResizeHasATenPixelMinimum)
{
    Bevel b;
    b.init(10, 10, 100, 100, 0, 0);
    b.resize(4, 4, 0);
    EXPECT_EQ(b.Getw(), 10);
    EXPECT_EQ(b.Geth(), 10);
    EXPECT_EQ(b.outer->Getw(), 10);
    EXPECT_EQ(b.inner->Getw(), 5);
    EXPECT_EQ(b.inner->Geth(), 5);
}

TEST_F(Bevels, MoveCarriesThePanelsAndRestoresTheOldPlace)
{
    busy_background();
    auto before = screen();
    Bevel b;
    b.init(100, 100, 80, 60, 0, 1);
    b.show();
    b.move(300, 250);
    EXPECT_EQ(b.outer->Getx(), 300);
    EXPECT_EQ(b.inner->Getx(), 304);
    EXPECT_EQ(b.inner->Gety(), 254);
    EXPECT_EQ(px(300, 250), 15);
    EXPECT_EQ(px(304, 254), 8);
    // The saved screen is indexed as row * 640 + column. This point was inside the old frame and
    // is clear of the new one, so it shows that move() put the background back.
    EXPECT_EQ(px(140, 130), before[130 * 640 + 140]);
    b.hide();
    EXPECT_EQ(screen(), before);
}

TEST_F(Bevels, HitIsInclusive)
{
    Bevel b;
    b.init(10, 10, 50, 40, 0, 0);
    struct Case { int x, y, hit; } cases[] = {
        {10, 10, 1}, {60, 50, 1}, {61, 50, 0}, {60, 51, 0}, {9, 30, 0},
    };
    for (auto c : cases) {
        pointer(c.x, c.y);
        EXPECT_EQ(b.hit(), c.hit) << c.x << "," << c.y;
    }
    // This is one pixel outside the corner (60, 50) on both axes, so the sizer's zone reaches past
    // the area that hit() accepts.
    pointer(61, 51);
    EXPECT_EQ(b.sizerhit(), 1);
}

} // namespace
