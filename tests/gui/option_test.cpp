// SPDX-License-Identifier: GPL-3.0-or-later
// Menu options: text and hot-key parsing, the drawing of every look, hit areas.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gui/mouse.h"
#include "gui/option.h"
#include "platform/graphics.h"
#include "platform/input.h"
#include "tests/support/framebuffer.h"

namespace {

// One text as given to init and what must come of it. The hot key position is an index into the
// stored text, after the '&' is gone, and is compared only when there is a hot key.
struct Parsed {
    const char* given;
    const char* stored;
    int has_hotkey;
    int hotkey_pos;
    int divider;
    int width;
};

// Width is 8 per stored character plus 10, except for a divider, which gets a fixed 50. "a&b&c"
// loses its first '&' and becomes "ab&c": hot key at index 1, width 4 * 8 + 10 = 42. Only a lone
// "-" is a divider; "--" is ordinary text.
TEST(OptionInit, TextHotKeyDividerAndWidth)
{
    fb::start();
    const Parsed cases[] = {
        {"&Pre-set", "Pre-set", 1, 0, 0, 7 * 8 + 10},
        {"E&xit", "Exit", 1, 1, 0, 4 * 8 + 10},
        {"Setting", "Setting", 0, 0, 0, 7 * 8 + 10},
        {"-", "-", 0, 0, 1, 50},
        {"a&b&c", "ab&c", 1, 1, 0, 4 * 8 + 10},   // only the first '&' counts
        {"&", "", 1, 0, 0, 10},
        {"--", "--", 0, 0, 0, 2 * 8 + 10},
    };
    for (const Parsed& c : cases) {
        SCOPED_TRACE(c.given);
        option o;
        o.init(30, 40, c.given, 99);
        EXPECT_STREQ(o.get_text(), c.stored);
        EXPECT_EQ(o.has_hotkey, c.has_hotkey);
        if (c.has_hotkey) {
            EXPECT_EQ(o.hotkey_pos, c.hotkey_pos);
        }
        EXPECT_EQ(o.is_divider(), c.divider);
        EXPECT_EQ(o.item, 1 - c.divider);
        EXPECT_EQ(o.is_selectable(), 1 - c.divider);
        EXPECT_EQ(o.width, c.width);
        EXPECT_EQ(o.get_r_value(), 99);   // a divider keeps its value too
        // A new option counts as highlighted before it has ever been drawn.
        EXPECT_EQ(o.is_highlighted(), 1);
        EXPECT_EQ(o.Getx(), 30);
        EXPECT_EQ(o.Gety(), 40);
    }
    fb::stop();
}

// The cut comes before the '&' is removed, so a leading '&' uses up one of the 29 places and
// leaves 28 letters.
TEST(OptionInit, LongTextIsCutTo29CharactersCountedWithTheAmpersand)
{
    fb::start();
    const std::string long_text(40, 'a');
    option o;
    o.init(0, 0, long_text.c_str(), 1);
    EXPECT_EQ(std::string(o.get_text()), std::string(29, 'a'));

    const std::string with_amp = "&" + std::string(40, 'b');
    o.init(0, 0, with_amp.c_str(), 1);
    EXPECT_EQ(std::string(o.get_text()), std::string(28, 'b'));
    EXPECT_EQ(o.has_hotkey, 1);

    // A '&' beyond the 29th character is cut away before it is looked for.
    const std::string late_amp = std::string(30, 'c') + "&d";
    // The same object had a hot key from the init before, so this also checks that init clears it.
    o.init(0, 0, late_amp.c_str(), 1);
    EXPECT_EQ(std::string(o.get_text()), std::string(29, 'c'));
    EXPECT_EQ(o.has_hotkey, 0);
    fb::stop();
}

class OptionScreen : public fb::Screen {
protected:
    void SetUp() override
    {
        // The base class opens the graphics screen, so it has to run before anything is drawn.
        fb::Screen::SetUp();
        setfillstyle(SOLID_FILL, CYAN);   // a background no option uses
        bar(0, 0, getmaxx(), getmaxy());
    }
};

// Rows y+10 and y+11 lie below the 8x8 text (rows y+2 to y+9): an underline is the only
// thing drawn there.
struct Underline {
    const char* text;
    int three_d;
    int highlight;
    int row;    // offset from y, or -1 for none
    // Screen columns for an option at x = 100, both ends included. The line starts one pixel left
    // of the letter's cell and is 9 wide: for the 'x' of "E&xit" the cell starts at 105 + 8 = 113,
    // so it runs from 112 to 120.
    int from;   // columns
    int to;
};

// The whole inner part of both rows is compared, not just the underline, so a line on the wrong
// row or one pixel too long fails as well.
TEST_F(OptionScreen, HotKeyUnderlineRowsAndColumns)
{
    const int x = 100, y = 100;
    const Underline cases[] = {
        {"E&xit", 0, 0, 10, 112, 120},      // text at x+5; 'x' is the second cell
        {"&Program", 0, 0, 10, 104, 112},
        {"&gauge", 0, 0, 11, 104, 112},     // descender letters sit one row lower
        {"a&j", 0, 0, 11, 112, 120},
        {"&pq", 0, 1, 11, 104, 112},
        {"&q", 0, 0, 11, 104, 112},
        {"&y", 0, 0, 11, 104, 112},
        {"&Gauge", 0, 0, 10, 104, 112},     // upper case has none
        {"&Y", 0, 0, 10, 104, 112},
        {"E&xit", 1, 0, 10, 112, 120},
        {"E&xit", 1, 1, 10, 110, 118},      // highlighted 3-D text moves to x+3
        {"Exit", 0, 0, -1, 0, 0},
    };
    for (const Underline& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.three_d ? " 3-D" : " flat") +
                     (c.highlight ? " highlighted" : " plain"));
        option o;
        o.init(x, y, c.text, 1);
        o.three_d = c.three_d;
        o.display(RED, WHITE, c.highlight);
        // The 3-D look ignores the colours passed to display and uses black on light grey.
        const int text_colour = c.three_d ? BLACK : RED;
        const int face = c.three_d ? LIGHTGRAY : WHITE;
        for (int r = 10; r <= 11; ++r) {
            std::string expected;
            // The outermost columns are left out because a highlighted 3-D option has its raised
            // edge there.
            for (int col = x + 1; col < x + o.width - 1; ++col) {
                // A row of -1 matches neither 10 nor 11, so for a text without a hot key both rows
                // are expected to be plain face.
                const bool on = r == c.row && col >= c.from && col <= c.to;
                // fb::row gives one hexadecimal digit per pixel, so the expected string is built
                // from the same digits.
                expected += "0123456789ABCDEF"[on ? text_colour : face];
            }
            EXPECT_EQ(fb::row(y + r, x + 1, x + o.width - 2), expected) << "row y+" << r;
        }
    }
}

TEST_F(OptionScreen, OwnColoursNeverShowTheUnderline)
{
    for (int three_d = 0; three_d <= 1; ++three_d) {
        for (int highlight = 0; highlight <= 1; ++highlight) {
            SCOPED_TRACE("three_d " + std::to_string(three_d) + " highlight " +
                         std::to_string(highlight));
            option o;
            o.init(50, 60, "E&xit", 4);
            o.three_d = three_d;
            // The order is plain text, plain face, highlighted text, highlighted face. These
            // colours win over those passed to display, and over the 3-D look too: there is no
            // raised edge and the text stays at x+5 when highlighted.
            o.self_color(BLACK, WHITE, YELLOW, RED);
            o.display(BLUE, GREEN, highlight);
            const int face = highlight ? RED : WHITE;
            const int text = highlight ? YELLOW : BLACK;
            EXPECT_TRUE(fb::all(face, 50, 60, 50 + o.width, 61));
            EXPECT_TRUE(fb::all(face, 50, 70, 50 + o.width, 72));   // rows y+10 to y+12
            EXPECT_GT(fb::count(text, 55, 62, 55 + 32, 69), 0);     // text at x+5
            EXPECT_EQ(fb::count(text, 50, 60, 54, 72), 0);
            EXPECT_EQ(o.is_highlighted(), highlight);
        }
    }
}

// The edge is white along the top and left, dark grey along the bottom and right. The two corners
// where the colours meet, top right and bottom left, stay light grey.
TEST_F(OptionScreen, ThreeDRaisedEdgeWhenHighlighted)
{
    option o;
    o.init(200, 100, "Setting", 24);
    o.three_d = 1;
    o.set_width(82);
    o.display(RED, GREEN, 1);   // the caller's colours do not matter in 3-D
    // The right edge is inclusive: a width of 82 covers the 83 columns from 200 to 282.
    const int r = 200 + 82;
    EXPECT_EQ(fb::row(100, 200, r), std::string(82, 'F') + "7");
    EXPECT_EQ(fb::column(200, 100, 112), std::string(12, 'F') + "7");
    EXPECT_EQ(fb::row(112, 200, r), "7" + std::string(82, '8'));
    EXPECT_EQ(fb::column(r, 100, 112), "7" + std::string(12, '8'));
    EXPECT_EQ(fb::count(RED, 200, 100, r, 112) + fb::count(GREEN, 200, 100, r, 112), 0);
    EXPECT_GT(fb::count(BLACK, 203, 102, 203 + 7 * 8 - 1, 109), 0);   // text at x+3
    // These columns lie inside the edge and left of the text, so black here would mean that the
    // text started before x+3.
    EXPECT_EQ(fb::count(BLACK, 201, 101, 202, 111), 0);
    EXPECT_EQ(o.is_highlighted(), 1);

    // Plain: one light grey face, text at x+5 in black; disabled text in dark grey, and the
    // edge still comes with the highlight.
    o.display(RED, GREEN, 0);
    // Light grey and black together must fill the block of 83 * 13 = 1079 pixels, so no trace of
    // the raised edge may remain from the drawing before.
    EXPECT_EQ(fb::count(LIGHTGRAY, 200, 100, r, 112), 83 * 13 - fb::count(BLACK, 205, 102, 260, 109));
    EXPECT_EQ(fb::count(BLACK, 200, 100, 204, 112), 0);
    EXPECT_EQ(o.is_highlighted(), 0);
    // In 3-D the colours given to unable are ignored as well: the text turns dark grey, not red.
    o.unable(RED, GREEN);
    o.display(RED, GREEN, 1);
    EXPECT_EQ(fb::count(BLACK, 200, 100, r, 112), 0);
    EXPECT_GT(fb::count(DARKGRAY, 203, 102, 260, 109), 0);
    EXPECT_EQ(fb::row(100, 200, r), std::string(82, 'F') + "7");
}

TEST_F(OptionScreen, FlatLookAndDisabledColours)
{
    option o;
    o.init(10, 10, "&Pre-set", 22);
    o.display(BLACK, WHITE, 0);
    // An ordinary option covers width + 1 columns and 13 rows, here 67 * 13 = 871 pixels. If the
    // two colours add up to that, no other colour is left inside.
    EXPECT_EQ(fb::count(WHITE, 10, 10, 10 + o.width, 22) + fb::count(BLACK, 10, 10, 10 + o.width, 22),
              (o.width + 1) * 13);
    o.display(YELLOW, BLUE, 1);
    EXPECT_EQ(fb::count(YELLOW, 10, 10, 10 + o.width, 22) + fb::count(BLUE, 10, 10, 10 + o.width, 22),
              (o.width + 1) * 13);
    EXPECT_EQ(fb::row(20, 14, 22), std::string(9, 'E'));   // 'P' underlined in the text colour

    // From here on these two colours replace the ones passed to display, highlighted or not, until
    // reenable is called.
    o.unable(DARKGRAY, LIGHTGRAY);
    EXPECT_EQ(o.is_enabled(), 0);
    EXPECT_EQ(o.is_selectable(), 0);
    for (int highlight = 0; highlight <= 1; ++highlight) {
        o.display(YELLOW, BLUE, highlight);
        const int both = fb::count(DARKGRAY, 10, 10, 10 + o.width, 22) +
                         fb::count(LIGHTGRAY, 10, 10, 10 + o.width, 22);
        EXPECT_EQ(both, (o.width + 1) * 13) << "highlight " << highlight;
        EXPECT_GT(fb::count(DARKGRAY, 15, 12, 70, 19), 0);
    }
    o.reenable();
    EXPECT_EQ(o.is_selectable(), 1);
}

// A divider is about half as high as an ordinary option: three face rows, the line at y+3, three
// face rows. Its default width of 50 gives columns 40 to 90.
TEST_F(OptionScreen, DividerIsSevenRowsWithALineInTheMiddle)
{
    for (int three_d = 0; three_d <= 1; ++three_d) {
        SCOPED_TRACE(three_d ? "3-D" : "flat");
        // Both passes draw at the same place, so the background is repainted to keep the first
        // divider from hiding what the second one misses.
        setfillstyle(SOLID_FILL, CYAN);
        bar(0, 0, getmaxx(), getmaxy());
        // A known line style at the start, so that a thick or dotted one left by earlier drawing
        // has no part in the result.
        setlinestyle(SOLID_LINE, 0, NORM_WIDTH);
        option o;
        o.init(40, 50, "-", 0);
        o.three_d = three_d;
        o.display(RED, WHITE, 1);
        const int face = three_d ? LIGHTGRAY : WHITE;
        EXPECT_TRUE(fb::all(face, 40, 50, 90, 52));
        // The line takes the caller's text colour in both looks; in 3-D only the face changes to
        // light grey.
        EXPECT_TRUE(fb::all(RED, 40, 53, 90, 53));
        EXPECT_TRUE(fb::all(face, 40, 54, 90, 56));
        EXPECT_TRUE(fb::all(CYAN, 40, 57, 90, 62));   // nothing below row y+6
        EXPECT_TRUE(fb::all(CYAN, 91, 50, 91, 56));
        EXPECT_EQ(o.is_highlighted(), 0);             // a divider never stays highlighted
    }
}

// The dots are XORed onto the top and bottom rows, so calling it a second time takes them away
// again. Calls must come in pairs, with no redraw of the option between them.
TEST_F(OptionScreen, ShowDeactivatedTogglesDottedEdges)
{
    option o;
    o.init(20, 30, "DOS Shell", 25);
    o.display(BLACK, WHITE, 0);
    const std::string top = fb::row(30, 20, 20 + o.width);
    const std::string bottom = fb::row(42, 20, 20 + o.width);
    o.show_deactivated();
    EXPECT_NE(fb::row(30, 20, 20 + o.width), top);
    EXPECT_NE(fb::row(42, 20, 20 + o.width), bottom);
    EXPECT_GT(fb::count(BLACK, 20, 30, 20 + o.width, 30), 0);   // white dots XOR the white face
    o.show_deactivated();
    EXPECT_EQ(fb::row(30, 20, 20 + o.width), top);
    EXPECT_EQ(fb::row(42, 20, 20 + o.width), bottom);
}

// A pointer position and the answer expected from each kind of option.
struct HitCase {
    int mx, my;
    int ordinary, disabled, divider;
};

// All edges are inclusive. An ordinary option answers on its 13 rows, 200 to 212, but a disabled
// option and a divider only on the first 7, up to 206. The points at y = 206 and 207 tell them
// apart. The three options share one place, so each pointer position tests them all.
TEST_F(OptionScreen, HitAreas)
{
    option plain, off, line_;
    plain.init(100, 200, "Setting", 24);
    off.init(100, 200, "Setting", 24);
    off.unable(8, 7);
    line_.init(100, 200, "-", 0);
    plain.set_width(82);
    off.set_width(82);
    line_.set_width(82);
    const HitCase cases[] = {
        {100, 200, 1, 1, 1}, {182, 200, 1, 1, 1}, {99, 200, 0, 0, 0}, {183, 200, 0, 0, 0},
        {100, 199, 0, 0, 0}, {140, 206, 1, 1, 1}, {140, 207, 1, 0, 0}, {140, 212, 1, 0, 0},
        {140, 213, 0, 0, 0}, {182, 212, 1, 0, 0},
    };
    for (const HitCase& c : cases) {
        the_mouse.position(c.mx, c.my);
        EXPECT_EQ(plain.hit(), c.ordinary) << "at " << c.mx << "," << c.my;
        EXPECT_EQ(off.hit(), c.disabled) << "at " << c.mx << "," << c.my;
        EXPECT_EQ(line_.hit(), c.divider) << "at " << c.mx << "," << c.my;
        // clicked() answers 1 whenever the pointer is on the option, button up or down.
        EXPECT_EQ(plain.clicked(), c.ordinary) << "at " << c.mx << "," << c.my;
        // No button has been pressed, so being on the option is not enough for a double click.
        EXPECT_EQ(plain.LBDCLK(), 0);
    }
}

// The press, the held reads and the release are all queued before the call, and clicked reads
// through them. If it returned at the press, LBP would still answer 1 afterwards.
TEST_F(OptionScreen, ClickedWaitsForTheReleaseAndCountsQuickPresses)
{
    option o;
    o.init(100, 200, "Setting", 24);
    the_mouse.position(120, 205);
    for (int press = 1; press <= 2; ++press) {
        input::buttons(1);
        for (int i = 0; i < 20; ++i)
            input::buttons(1);   // held for the next twenty reads
        input::buttons(0);
        if (press == 1) {
            EXPECT_EQ(o.clicked(), 1);
            EXPECT_EQ(o.clicks, 1);
        } else {
            // Nothing delays the second pass, so its press comes soon after the first. The first
            // press had raised clicks to 1; recognising the double click sets it back to 0, ready
            // for a new pair.
            EXPECT_EQ(o.LBDCLK(), 1);   // the second press within 9 ticks: a double click
            EXPECT_EQ(o.clicks, 0);
        }
        EXPECT_EQ(the_mouse.LBP(), 0) << "returned before the release";
    }
}

// Only the stored coordinates change. The whole screen is still the background colour, so the
// caller has to display the option at its new place.
TEST_F(OptionScreen, AdjustPositionMovesWithoutDrawing)
{
    option o;
    o.init(10, 10, "Setting", 24);
    o.adjust_pos_to_pulldown(300, 310);
    EXPECT_EQ(o.Getx(), 300);
    EXPECT_EQ(o.Gety(), 310);
    EXPECT_TRUE(fb::all(CYAN, 0, 0, getmaxx(), getmaxy()));
    // init left the option highlighted, so reading 0 shows that the flag can be changed without
    // calling display.
    o.set_highlight_attrib(0);
    EXPECT_EQ(o.is_highlighted(), 0);
}

}  // namespace
