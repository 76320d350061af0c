// SPDX-License-Identifier: GPL-3.0-or-later
// Gcheckbox and Gradio: geometry, the sunken square and circle, the cross and the dot, the
// background colour, the hit area with its label and the saved area.
#include "gui/checkbox.h"

#include "tests/gui/widget_fixture.h"

namespace {

using Boxes = wt::Screen640;

// The width is 8 pixels a character plus 25: 4 * 8 + 25 = 57 for "C.V.". The hit area includes
// both ends, from 550 to 550 + 57 = 607 and from 127 to 127 + 10 = 137, so a click on the label
// counts too.
TEST_F(Boxes, WidthAndHitIncludeTheLabel)
{
    Gradio cv;
    settextstyle(DEFAULT_FONT, HORIZ_DIR, 2);   // measured at size 1 all the same
    cv.init(550, 127, "C.V.", 0);
    EXPECT_EQ(cv.width, 57);
    Gradio one;
    one.init(185, 100, "1", 0);
    EXPECT_EQ(one.width, 33);
    struct Case { int x, y, hit; } cases[] = {
        {550, 127, 1}, {607, 137, 1}, {590, 130, 1}, {608, 137, 0}, {607, 138, 0},
        {549, 130, 0}, {560, 126, 0},
    };
    for (auto c : cases) {
        pointer(c.x, c.y);
        EXPECT_EQ(cv.hit(), c.hit) << c.x << "," << c.y;
    }
}

TEST_F(Boxes, SquareCrossAndUncheck)
{
    Gcheckbox b;
    b.init(100, 100, "Beep", 0);
    b.show();
    EXPECT_TRUE(row_is(100, 100, 109, 0));
    EXPECT_TRUE(column_is(100, 100, 109, 0));
    EXPECT_TRUE(row_is(110, 100, 110, 15));
    EXPECT_TRUE(column_is(110, 100, 110, 15));
    for (int y = 101; y <= 109; ++y)
        EXPECT_TRUE(row_is(y, 101, 109, 7));
    EXPECT_TRUE(row_is(100, 111, b.x + b.width, 7)) << "background bar";
    b.check();
    EXPECT_EQ(b.is_checked(), 1);
    for (auto [x, y] : {std::pair{103, 103}, {105, 105}, {107, 107}, {107, 103}, {103, 107}})
        EXPECT_EQ(px(x, y), 0) << x << "," << y;
    EXPECT_EQ(px(105, 102), 7) << "the cross leaves the square's middle edges free";
    // The thick line style stays selected.
    setcolor(14);
    // A thick line is three pixels wide, so one drawn at y 300 also colours row 299. Code that
    // draws lines after check() has to set its own line style.
    line(300, 300, 400, 300);
    EXPECT_TRUE(row_is(299, 301, 399, 14));
    b.uncheck();
    for (int y = 101; y <= 109; ++y)
        EXPECT_TRUE(row_is(y, 101, 109, 7));
    EXPECT_EQ(b.is_checked(), 0);
}

TEST_F(Boxes, ShowWhileCheckedDrawsTheCrossButNotTheDot)
{
    Gcheckbox b;
    b.init(100, 100, "A", 0);
    // Setting the field directly skips the drawing that check() does, so whatever appears comes
    // from show(). A radio button that is redrawn needs check() again to get its dot back.
    b.checked = 1;
    b.show();
    EXPECT_EQ(px(105, 105), 0);
    Gradio r;
    r.init(100, 200, "B", 0);
    r.checked = 1;
    r.show();
    EXPECT_EQ(px(105, 205), 7);
    r.check();
    EXPECT_EQ(px(105, 205), 8);
}

TEST_F(Boxes, CircleDotAndBackground)
{
    Gradio r;
    r.init(100, 100, "C.C.", 0);
    // The colour is set before show(), which uses it for the bar and for the inside of the circle.
    r.setbgd(14);
    r.show();
    EXPECT_EQ(px(100, 105), 0) << "left of the circle";
    EXPECT_EQ(px(105, 100), 0) << "top";
    EXPECT_EQ(px(110, 105), 15) << "right";
    EXPECT_EQ(px(105, 110), 15) << "bottom";
    EXPECT_EQ(px(105, 105), 14) << "inside keeps the background";
    EXPECT_EQ(px(100, 100), 14) << "corner of the bar";
    r.check();
    EXPECT_EQ(px(105, 105), 8);
    EXPECT_EQ(px(102, 105), 0) << "black rim";
    EXPECT_EQ(px(108, 105), 0);
    r.uncheck();
    EXPECT_EQ(px(105, 105), 14);
    // Unchecking paints the rim in fixed light grey, not in the background colour 14 that the
    // centre goes back to.
    EXPECT_EQ(px(102, 105), 7) << "light grey rim";
    EXPECT_EQ(r.is_checked(), 0);
}

TEST_F(Boxes, HideRestoresTheSavedArea)
{
    busy_background();
    auto before = screen();
    Gradio r;
    r.init(200, 200, "Memory 9", 1);
    r.show();
    r.check();
    r.hide();
    EXPECT_EQ(screen(), before);
    Gcheckbox b;
    b.init(200, 300, "Cross", 1);
    b.show();
    b.check();
    // The target is off the screen on both axes, and move() pulls it in to x 2 and y 479 - 12 =
    // 467. The hide() that follows must restore the new place, move() having already restored the
    // old one.
    b.move(0, 1000);
    EXPECT_EQ(b.Getx(), 2);
    EXPECT_EQ(b.Gety(), 479 - 12);
    b.hide();
    EXPECT_EQ(screen(), before);
}

// The label has 43 characters. The width comes from the 39 that are kept, 39 * 8 + 25 = 337, so
// the hit area fits the text that is shown.
TEST_F(Boxes, LabelIsCutTo39Characters)
{
    Gcheckbox b;
    b.init(0, 0, "0123456789012345678901234567890123456789ABC", 0);
    EXPECT_EQ(std::string(b.Gettext()).size(), 39u);
    EXPECT_EQ(b.width, 39 * 8 + 25);
}

} // namespace
