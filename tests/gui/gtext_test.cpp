// SPDX-License-Identifier: GPL-3.0-or-later
// Gtext: sizes, the background bar, the text settings after show, the inclusive hit and the
// saved area.
#include "gui/gtext.h"

#include <string>

#include "tests/gui/widget_fixture.h"

namespace {

using Labels = wt::Screen640;

// Width is characters times 8 times the size, height 8 times the size: "Pre-Set" at size 2 gives 7
// * 8 * 2 = 112 by 16. Empty text has no width but keeps the height of one line. The last case has
// 45 characters, of which 40 are kept, so it measures 320 and not 360.
TEST_F(Labels, Sizes)
{
    struct Case { const char* text; int size, w, h, chars; } cases[] = {
        {"Pre-Set", 2, 112, 16, 7}, {"Voltage :", 1, 72, 8, 9}, {"", 1, 0, 8, 0},
        {"1234567890123456789012345678901234567890EXTRA", 1, 320, 8, 40},
    };
    for (auto c : cases) {
        Gtext t;
        t.init(10, 10, c.text, 0, 7, c.size, 0);
        EXPECT_EQ(t.Getlength(), c.w) << c.text;
        EXPECT_EQ(t.h, c.h) << c.text;
        EXPECT_EQ(t.Getstrlength(), c.chars) << c.text;
        EXPECT_EQ(std::string(t.Gettext()), std::string(c.text).substr(0, 40));
    }
}

TEST_F(Labels, ShowPaintsTheBarAndTheText)
{
    Gtext t;
    t.init(100, 50, "Pre-Set", 4, 7, 2, 0);
    t.show();
    auto drawn = area(100, 50, 212, 66);
    // Both far edges belong to the bar, so a 112 by 16 label covers 113 columns and 17 rows.
    EXPECT_EQ(px(212, 66), 7) << "bar includes (x+w, y+h)";
    EXPECT_EQ(px(213, 66), 0);
    EXPECT_EQ(px(212, 67), 0);
    int red = 0;
    for (auto c : drawn)
        red += c == 4;
    EXPECT_GT(red, 50);
    // The same text drawn by hand on the same bar.
    setfillstyle(SOLID_FILL, 7);
    // The same rectangle is painted over, so this reference starts from a clean bar and the
    // comparison covers each pixel, not just the amount of red.
    bar(100, 50, 212, 66);
    setcolor(4);
    settextstyle(DEFAULT_FONT, HORIZ_DIR, 2);
    settextjustify(LEFT_TEXT, TOP_TEXT);
    outtextxy(100, 50, "Pre-Set");
    EXPECT_EQ(drawn, area(100, 50, 212, 66));
}

// With width 0 the inclusive bar shrinks to column 100, while height 8 still gives the nine rows
// 50 to 58.
TEST_F(Labels, EmptyTextPaintsAOnePixelBar)
{
    Gtext t;
    t.init(100, 50, "", 0, 14, 1, 0);
    t.show();
    EXPECT_TRUE(column_is(100, 50, 58, 14));
    EXPECT_EQ(px(101, 50), 0);
    EXPECT_EQ(px(100, 59), 0);
}

// Only the character size comes back after show: 3 is restored, but the centred justification is
// replaced by left and top. Code that draws centred text after a label must set the justification
// again.
TEST_F(Labels, ShowLeavesLeftTopAndTheStyleFromBefore)
{
    Gtext t;
    t.init(10, 10, "x", 0, 7, 2, 0);
    settextstyle(DEFAULT_FONT, HORIZ_DIR, 3);
    settextjustify(CENTER_TEXT, CENTER_TEXT);
    t.show();
    textsettingstype s;
    gettextsettings(&s);
    EXPECT_EQ(s.charsize, 3);
    EXPECT_EQ(s.direction, HORIZ_DIR);
    EXPECT_EQ(s.horiz, LEFT_TEXT);
    EXPECT_EQ(s.vert, TOP_TEXT);
}

TEST_F(Labels, HitIsInclusiveOnAllEdges)
{
    Gtext t;
    t.init(100, 50, "Pre-Set", 0, 7, 2, 0);   // (100, 50)-(212, 66)
    struct Case { int x, y, hit; } cases[] = {
        {100, 50, 1}, {212, 66, 1}, {213, 66, 0}, {212, 67, 0}, {99, 50, 0}, {100, 49, 0},
    };
    for (auto c : cases) {
        pointer(c.x, c.y);
        EXPECT_EQ(t.hit(), c.hit) << c.x << "," << c.y;
    }
}

TEST_F(Labels, HideRestoresTheSavedArea)
{
    busy_background();
    auto before = screen();
    Gtext t;
    t.init(100, 50, "Running", 0, 7, 1, 1);
    t.show();
    EXPECT_EQ(t.is_shown(), 1);
    t.hide();
    EXPECT_EQ(screen(), before);
    EXPECT_EQ(t.is_shown(), 0);
    // reinit takes no save argument, yet the last hide must restore the screen, so the setting
    // given to init has to survive it.
    t.reinit(300, 300, "completed", 4, 7, 2);
    t.show();
    // Both coordinates leave the screen and are clamped: x to 0, y to 463, where the inclusive
    // bottom edge 463 + 16 lands on the last row, 479.
    t.move(-3, 500);
    EXPECT_EQ(t.Getx(), 0);
    EXPECT_EQ(t.Gety(), 479 - 16);
    t.hide();
    EXPECT_EQ(screen(), before);
}

} // namespace
