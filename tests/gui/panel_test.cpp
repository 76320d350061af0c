// SPDX-License-Identifier: GPL-3.0-or-later
// Panel: border pixels of both border widths and lightings, hit and sizer areas, the saved
// area, resize, move and outline.
#include "gui/panel.h"

#include "tests/gui/widget_fixture.h"

namespace {

using Panels = wt::Screen640;

// A width of 20 and a height of 10 from (10, 10) put the far edges at x 30 and y 20, so the frame
// covers 21 by 11 pixels. The dark top and left sides stop one pixel short, because the light
// bottom and right sides own the two shared corners.
TEST_F(Panels, SunkenOnePixelBorder)
{
    Panel p;
    p.init(10, 10, 20, 10, 0, 1, 0);
    p.show();
    EXPECT_TRUE(row_is(10, 10, 29, 8));
    EXPECT_TRUE(column_is(10, 10, 19, 8));
    EXPECT_TRUE(row_is(20, 10, 30, 15));
    EXPECT_TRUE(column_is(30, 10, 20, 15));
    for (int y = 11; y <= 19; ++y)
        EXPECT_TRUE(row_is(y, 11, 29, 7)) << "fill row " << y;
    EXPECT_EQ(px(31, 10), 0);
    EXPECT_EQ(px(10, 21), 0);
    EXPECT_EQ(p.isshown(), 1);
}

TEST_F(Panels, RaisedTwoPixelBorder)
{
    Panel p;
    p.init(100, 100, 40, 30, 1, 0, 0);
    p.show();
    // Two nested rings: the outer one runs from 100 to 140 across and 100 to 130 down, the inner
    // one lies a pixel inside it. That leaves 102 to 138 and 102 to 128 for the fill, probed at
    // two opposite corners.
    EXPECT_TRUE(row_is(100, 100, 139, 15));
    EXPECT_TRUE(row_is(101, 101, 138, 15));
    EXPECT_TRUE(column_is(100, 100, 129, 15));
    EXPECT_TRUE(column_is(101, 101, 128, 15));
    EXPECT_TRUE(row_is(130, 100, 140, 8));
    EXPECT_TRUE(row_is(129, 101, 139, 8));
    EXPECT_TRUE(column_is(140, 100, 130, 8));
    EXPECT_TRUE(column_is(139, 101, 129, 8));
    EXPECT_EQ(px(102, 102), 7);
    EXPECT_EQ(px(138, 128), 7);
}

TEST_F(Panels, HitStopsShortOfTheLastColumnWhereTheSizerIs)
{
    Panel p;
    p.init(10, 10, 20, 10, 0, 1, 0);
    // With the far corner at (30, 20), hits end at x 28 and y 18, while the sizer answers at (29,
    // 19) and (31, 21), a pixel either side of that corner. (29, 18) belongs to neither.
    struct Case { int x, y, hit, sizer; } cases[] = {
        {10, 10, 1, 0}, {28, 18, 1, 0}, {29, 18, 0, 0}, {28, 19, 0, 0}, {29, 19, 0, 1},
        {31, 21, 0, 1}, {32, 20, 0, 0}, {30, 22, 0, 0}, {9, 10, 0, 0}, {27, 17, 1, 0},
        {28, 17, 1, 0},
    };
    for (auto c : cases) {
        pointer(c.x, c.y);
        EXPECT_EQ(p.hit(), c.hit) << c.x << "," << c.y;
        EXPECT_EQ(p.sizerhit(), c.sizer) << c.x << "," << c.y;
    }
}

TEST_F(Panels, HideRestoresTheSavedAreaExactly)
{
    busy_background();
    auto before = screen();
    Panel p;
    p.init(50, 60, 120, 80, 1, 0, 1);
    p.show();
    EXPECT_NE(screen(), before);
    p.hide();
    EXPECT_EQ(screen(), before);
    EXPECT_EQ(p.isshown(), 0);

    // The last init argument is 0 here, so hide() clears the shown state but leaves the pixels
    // alone.
    Panel unsaved;
    unsaved.init(50, 60, 120, 80, 1, 0, 0);
    unsaved.show();
    auto drawn = screen();
    unsaved.hide();
    EXPECT_EQ(screen(), drawn) << "a panel without a saved area stays visible";
    EXPECT_EQ(unsaved.isshown(), 0);
}

TEST_F(Panels, ColourIsSeenAtTheNextShow)
{
    Panel p;
    p.init(10, 10, 20, 20, 1, 1, 0);
    p.show();
    p.setpanelcolor(14);
    EXPECT_EQ(px(15, 15), 7);
    p.show();
    EXPECT_EQ(px(15, 15), 14);
}

TEST_F(Panels, ResizeKeepsFiveByFiveAndTheScreen)
{
    Panel p;
    p.init(10, 10, 20, 20, 1, 1, 0);
    p.resize(2, 2, 0);
    EXPECT_EQ(p.Getw(), 5);
    EXPECT_EQ(p.Geth(), 5);
    // From (600, 450) the room left is 639 - 600 = 39 and 479 - 450 = 29, so the requested 100 is
    // cut to that.
    p.init(600, 450, 20, 20, 1, 1, 0);
    p.resize(100, 100, 0);
    EXPECT_EQ(p.Getw(), 39);
    EXPECT_EQ(p.Geth(), 29);

    busy_background();
    auto before = screen();
    p.init(100, 100, 50, 50, 1, 0, 1);
    p.show();
    // (140, 140) lies in the old panel but below the new one, which ends at y 130; (170, 110) lies
    // only in the new one. The final hide() matches only if the background under the new size was
    // saved after the old area was restored.
    p.resize(80, 30, 1);
    EXPECT_EQ(px(140, 140), before[140 * 640 + 140]) << "the old area is put back";
    EXPECT_EQ(px(170, 110), 7) << "drawn at the new size";
    p.hide();
    EXPECT_EQ(screen(), before);
}

TEST_F(Panels, MoveClampsAndCarriesThePicture)
{
    busy_background();
    auto before = screen();
    Panel p;
    p.init(100, 100, 40, 20, 1, 1, 1);
    p.show();
    p.move(-5, -5);
    EXPECT_EQ(p.Getx(), 0);
    EXPECT_EQ(p.Gety(), 0);
    EXPECT_EQ(px(120, 110), before[110 * 640 + 120]) << "the old place is put back";
    EXPECT_EQ(px(20, 10), 7);
    EXPECT_EQ(p.isshown(), 1);
    // The far edges stay on the screen: 639 - 40 = 599 and 479 - 20 = 459.
    p.move(630, 470);
    EXPECT_EQ(p.Getx(), 599);
    EXPECT_EQ(p.Gety(), 459);
    EXPECT_EQ(px(620, 470), 7);
    p.hide();
    EXPECT_EQ(screen(), before);
}

TEST_F(Panels, MoveCarriesTheOutline)
{
    busy_background();
    auto before = screen();
    Panel p;
    p.init(100, 100, 40, 20, 1, 1, 0);
    // The panel is never shown, so the outline is all there is to carry. Repeating outline() with
    // the same arguments takes it off again.
    p.outline(15, 0);
    p.move(300, 200);
    for (int x = 90; x <= 150; ++x)
        EXPECT_EQ(px(x, 100), before[100 * 640 + x]) << "old outline erased at x " << x;
    EXPECT_NE(area(300, 200, 340, 200), std::vector<uint8_t>(&before[200 * 640 + 300],
                                                               &before[200 * 640 + 341]));
    p.outline(15, 0);
    EXPECT_EQ(screen(), before);
}

TEST_F(Panels, ClickedWhileOverTheWidgetWithTheButtonUp)
{
    Panel p;
    p.init(10, 10, 20, 20, 1, 1, 0);
    pointer(15, 15);
    EXPECT_EQ(p.clicked(), 1);
    EXPECT_EQ(p.clicks, 0);
    pointer(100, 100);
    EXPECT_EQ(p.clicked(), 0);
}

TEST_F(Panels, TwoQuickPressesMakeADoubleClick)
{
    Panel p;
    p.init(10, 10, 20, 20, 1, 1, 0);
    pointer(15, 15);
    press();
    EXPECT_EQ(p.LBDCLK(), 0);   // first press: count 1
    release();
    // Polls until the wrapper sees the button up, so that the next press is a separate one.
    while (the_mouse.LBP())
        ;
    press();
    EXPECT_EQ(p.LBDCLK(), 1);
    EXPECT_EQ(p.clicks, 0);
}

} // namespace
