// SPDX-License-Identifier: GPL-3.0-or-later
// Button: sizes, the caption's place, the normal and the pressed look, hit edges, pressed()
// on a press and release, picture buttons from .btn files.
#include "gui/button.h"

#include <cstdio>
#include <string>
#include <unistd.h>

#include "tests/gui/widget_fixture.h"

namespace {

using Buttons = wt::Screen640;

// The width is 8 pixels a character plus 10, so "Cancel" gives 6 * 8 + 10 = 58 and an empty
// caption still leaves 10. The height is 20 whatever the text.
TEST_F(Buttons, TextButtonSizes)
{
    struct Case { const char* text; int w, h; } cases[] = {
        {"OK", 26, 20}, {"Cancel", 58, 20}, {"Run", 34, 20}, {"", 10, 20},
    };
    for (auto c : cases) {
        Button b;
        // At size 3 a character is 24 pixels wide, so a measurement that used the current style
        // would make "OK" 58 wide instead of 26.
        settextstyle(DEFAULT_FONT, HORIZ_DIR, 3);   // init measures in size 1 whatever is set
        b.init(240, 310, c.text, 0, 0);
        EXPECT_EQ(b.Getw(), c.w) << c.text;
        EXPECT_EQ(b.Geth(), c.h) << c.text;
    }
}

// The anchor is the button's position plus half its size: 315 + 58 / 2 = 344 and 100 + 20 / 2 =
// 110.
TEST_F(Buttons, CaptionIsCentredOnItsAnchor)
{
    Button b;
    b.init(315, 100, "Cancel", 0, 0);
    b.show();
    auto face = area(317, 102, 370, 117);
    // The same caption drawn by hand on the same face at anchor (344, 110).
    setfillstyle(SOLID_FILL, 7);
    // The bar reaches one pixel further than the compared area on every side, so it wipes the
    // first caption completely before the second is drawn. The text size is not set here, so the
    // one selected after show() applies.
    bar(316, 101, 371, 118);
    settextjustify(CENTER_TEXT, CENTER_TEXT);
    setcolor(0);
    outtextxy(344, 110, "Cancel");
    EXPECT_EQ(face, area(317, 102, 370, 117));
}

// Unlike a bevel, a button covers exactly its width and height: the last column is 100 + 26 - 1 =
// 125.
TEST_F(Buttons, NormalLook)
{
    Button b;
    b.init(100, 100, "OK", 0, 0);   // 26 x 20: occupies 100..125, 100..119
    b.show();
    EXPECT_TRUE(row_is(100, 100, 125, 0));
    EXPECT_TRUE(row_is(119, 100, 125, 0));
    EXPECT_TRUE(column_is(100, 100, 119, 0));
    EXPECT_TRUE(column_is(125, 100, 119, 0));
    EXPECT_TRUE(column_is(101, 101, 117, 15));
    EXPECT_TRUE(row_is(101, 101, 123, 15));
    EXPECT_TRUE(column_is(124, 102, 118, 8));
    EXPECT_TRUE(row_is(118, 102, 124, 8));
    // The white and dark grey lines both stop short of these two corners, which keep the face
    // colour.
    EXPECT_EQ(px(124, 101), 7);
    EXPECT_EQ(px(101, 118), 7);
    EXPECT_EQ(px(126, 110), 0) << "nothing right of the button";
    EXPECT_EQ(b.shown, 1);
}

TEST_F(Buttons, PressedLookAndBackToNormal)
{
    Button b;
    b.init(100, 100, "OK", 0, 0);
    b.show();
    auto normal = screen();
    // The area is taken before press() and lies inside the edge lines, so it holds face and
    // caption alone and can be compared after a shift of one pixel.
    auto caption = area(103, 103, 121, 115);
    b.press();
    EXPECT_TRUE(row_is(101, 101, 124, 8));
    EXPECT_TRUE(column_is(101, 101, 118, 8));
    EXPECT_TRUE(row_is(119, 101, 125, 0));
    EXPECT_TRUE(column_is(125, 101, 119, 0));
    for (int y = 100; y <= 119; ++y)
        for (int x = 100; x <= 125; ++x)
            EXPECT_NE(px(x, y), 15) << "no highlight at " << x << "," << y;
    EXPECT_EQ(area(104, 104, 122, 116), caption) << "caption one pixel right and down";
    EXPECT_EQ(b.shown, 1);
    // A second show() is what releases the look: it must repaint edges, face and caption so that
    // nothing of the pressed state remains.
    b.show();
    EXPECT_EQ(screen(), normal);
}

// Both ends are inclusive: 100 + 58 - 1 = 157 and 100 + 20 - 1 = 119 still hit, and one more pixel
// misses.
TEST_F(Buttons, HitEdges)
{
    Button b;
    b.init(100, 100, "Cancel", 0, 0);   // 58 x 20
    struct Case { int x, y, hit; } cases[] = {
        {100, 100, 1}, {157, 119, 1}, {158, 119, 0}, {157, 120, 0}, {99, 110, 0}, {130, 99, 0},
    };
    for (auto c : cases) {
        pointer(c.x, c.y);
        EXPECT_EQ(b.hit(), c.hit) << c.x << "," << c.y;
    }
}

// The right and bottom limits are one pixel tighter than those of hit(): x 157 hits but does not
// count as pressed, 156 does. The button is not shown, so pressed() works from the geometry set by
// init() alone.
TEST_F(Buttons, PressedCountsOnlyAfterTheRelease)
{
    Button b;
    b.init(100, 100, "Cancel", 0, 0);
    struct Case { int x, y, result; } cases[] = {
        {156, 100, 1}, {157, 100, 0}, {100, 118, 1}, {100, 119, 0}, {99, 100, 0},
    };
    for (auto c : cases) {
        pointer(c.x, c.y);
        press();
        release();
        EXPECT_EQ(b.pressed(), c.result) << c.x << "," << c.y;
        EXPECT_EQ(the_mouse.LBP(), 0) << "returned only after the release";
    }
    // The pointer is inside but the mouse button is up. pressed() must return 0 at once, or a loop
    // that polls several buttons would hang on the first.
    pointer(120, 110);
    EXPECT_EQ(b.pressed(), 0) << "no press, no wait";
}

TEST_F(Buttons, HideRestoresAndDropsTheOutline)
{
    busy_background();
    auto before = screen();
    Button b;
    b.init(200, 200, "Stop", 0, 1);
    b.show();
    // The outline is drawn after show() has saved the background, so the screen comparison also
    // proves that hide() leaves none of it behind.
    b.outline(15, 0);
    b.hide();
    EXPECT_EQ(screen(), before);
    EXPECT_EQ(b.outlined, 0);
    EXPECT_EQ(b.shown, 0);
}

// The new width is not fitted to the caption: "OK" needs 26 but gets 58, which puts the right
// border on 157 and the shadow on 156. Dialogs rely on this to give their buttons equal widths.
TEST_F(Buttons, ResizeTakesTheWidthAsGiven)
{
    Button b;
    b.init(100, 100, "OK", 0, 0);
    b.resize(58, b.Geth(), 0);
    b.show();
    EXPECT_TRUE(row_is(100, 100, 157, 0));
    EXPECT_EQ(px(158, 110), 0);
    EXPECT_TRUE(column_is(156, 102, 118, 8));
}

// A picture file in a temporary folder; the name handed to the button is its path without
// the extension.
class PictureButtons : public wt::Screen640 {
protected:
    std::string folder;
    void SetUp() override
    {
        Screen640::SetUp();
        // mkdtemp() writes the final name into this buffer, so it has to be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/zulan-btn-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder = tmpl;
    }
    void TearDown() override
    {
        // rmdir() removes nothing but an empty folder, so a test that writes a picture under a new
        // name must add that name here. Names that were not written just make remove() fail, which
        // is ignored.
        for (const char* n : {"a", "b", "short", "big"})
            std::remove((folder + "/" + n + ".btn").c_str());
        rmdir(folder.c_str());
        Screen640::TearDown();
    }
    std::string name(const char* n) { return folder + "/" + n; }
    // A 20 x 20 picture: colour (x + y * seed) % 16 at (x, y), as an image block.
    void write_picture(const char* n, int seed, size_t bytes = 204, int dim = 19)
    {
        std::vector<uint8_t> block(204, 0);
        block[0] = uint8_t(dim);
        block[2] = uint8_t(dim);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x) {
                uint8_t c = uint8_t((x + y * seed) % 16);
                // Two pixels share a byte, the even x in the high half. With seed 3, the pixel (3,
                // 2) has colour 3 + 6 = 9 and goes into the low half of byte 4 + 20 + 1 = 25.
                uint8_t& cell = block[4 + y * 10 + x / 2];
                cell |= x % 2 ? c : uint8_t(c << 4);
            }
        std::FILE* f = std::fopen((name(n) + ".btn").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(block.data(), 1, bytes, f);
        std::fclose(f);
    }
    // The corner given is that of the picture, which lies two pixels inside the button, or three
    // when it is pressed.
    bool shows_picture(int left, int top, int seed)
    {
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x)
                if (px(left + x, top + y) != (x + y * seed) % 16)
                    return false;
        return true;
    }
};

// The button adds a two-pixel edge on every side of the picture: 20 + 4 = 24.
TEST_F(PictureButtons, PictureNormalAndPressed)
{
    write_picture("a", 3);
    Button b;
    b.init(100, 100, name("a").c_str(), 1, 0);
    EXPECT_EQ(b.Getw(), 24);
    EXPECT_EQ(b.Geth(), 24);
    ASSERT_NE(b.picture, nullptr);
    b.show();
    EXPECT_TRUE(shows_picture(102, 102, 3));
    b.press();
    EXPECT_TRUE(shows_picture(103, 103, 3));
}

TEST_F(PictureButtons, ReinitLoadsTheOtherPicture)
{
    write_picture("a", 3);
    // The seeds must differ, or a picture kept from init() would pass for the new one. Row 0 is
    // the same for both; from row 1 on they part, with 3 against 5 at its first pixel.
    write_picture("b", 5);
    Button b;
    b.init(100, 100, name("a").c_str(), 1, 0);
    b.reinit(100, 100, name("b").c_str(), 1);
    b.show();
    EXPECT_TRUE(shows_picture(102, 102, 5));
}

TEST_F(PictureButtons, MissingShortOrMisshapenFileGivesAPlainFace)
{
    write_picture("short", 3, 150);
    // The file has the full 204 bytes, so its length alone does not give it away; the header has
    // to be checked against the data that is there.
    write_picture("big", 3, 204, 99);   // a header that names a 100 x 100 block
    for (const char* n : {"missing", "short", "big"}) {
        Button b;
        b.init(100, 100, name(n).c_str(), 1, 0);
        EXPECT_EQ(b.picture, nullptr) << n;
        b.show();
        // These are the rows and columns the picture would fill. They must be face colour
        // throughout, with no part of a rejected picture drawn.
        for (int y = 102; y <= 121; ++y)
            EXPECT_TRUE(row_is(y, 102, 121, 7)) << n << " row " << y;
    }
}

} // namespace

namespace {

TEST_F(PictureButtons, PictureButtonSizeFollowsTheModeWidth)
{
    struct Case { const char* mode; int h; } cases[] = {{"480", 24}, {"350", 24}, {"200", 24}, {"256", 20}};
    for (auto c : cases) {
        // The mode has to be started before init(), which fixes the size. With no file name the
        // button still gets a picture button's size, 20 high in mode "256" and 24 in the others.
        fb::start(c.mode);
        Button b;
        b.init(10, 10, nullptr, 1, 0);
        EXPECT_EQ(b.Getw(), 24) << c.mode;
        EXPECT_EQ(b.Geth(), c.h) << c.mode;
        EXPECT_EQ(b.picture, nullptr);
    }
}

} // namespace
