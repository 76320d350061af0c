// SPDX-License-Identifier: GPL-3.0-or-later
// The printf routines on the graphics screen: each one draws exactly what outtextxy draws for
// the formatted text at the position (in the current colour, size, direction and
// justification), and gprintf alone moves the position on by the text height plus 2.
#include "gui/gprint.h"
#include "platform/display.h"
#include "platform/graphics.h"

#include "tests/support/framebuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Gprint = fb::Screen;

std::vector<uint8_t> frame() {
    const uint8_t* p = display::pixels();
    return {p, p + size_t(display::width()) * display::height()};
}

// The screen as outtextxy draws `text` at (x, y) with the settings of the case.
struct Style { int direction, size, horiz, vert, colour; };

void apply(const Style& s) {
    settextstyle(DEFAULT_FONT, s.direction, s.size);
    settextjustify(s.horiz, s.vert);
    setcolor(s.colour);
}

std::vector<uint8_t> reference(const Style& s, int x, int y, const char* text) {
    cleardevice();
    apply(s);
    outtextxy(x, y, text);
    std::vector<uint8_t> f = frame();
    cleardevice();
    apply(s);
    return f;
}

TEST_F(Gprint, EachRoutineDrawsTheFormattedTextAndMovesAsItShould) {
    enum Routine { F, C, XY };
    struct Case {
        const char* name; Routine routine; Style style;
        int dx, dy;   // the move of the position afterwards
    } cases[] = {
        {"gprintf horizontal size 1", F, {HORIZ_DIR, 1, LEFT_TEXT, TOP_TEXT, 15}, 0, 10},
        {"gprintf horizontal size 2", F, {HORIZ_DIR, 2, LEFT_TEXT, TOP_TEXT, 14}, 0, 18},
        {"gprintf horizontal centred", F, {HORIZ_DIR, 1, CENTER_TEXT, CENTER_TEXT, 4}, 0, 10},
        {"gprintf vertical size 1", F, {VERT_DIR, 1, LEFT_TEXT, TOP_TEXT, 15}, 10, 0},
        {"gprintf vertical size 2", F, {VERT_DIR, 2, LEFT_TEXT, TOP_TEXT, 1}, 18, 0},
        {"gprintc horizontal", C, {HORIZ_DIR, 1, LEFT_TEXT, TOP_TEXT, 15}, 0, 0},
        {"gprintc vertical size 2", C, {VERT_DIR, 2, LEFT_TEXT, CENTER_TEXT, 7}, 0, 0},
        {"gprintxy", XY, {HORIZ_DIR, 1, LEFT_TEXT, CENTER_TEXT, 12}, 0, 0},
        {"gprintxy size 2", XY, {HORIZ_DIR, 2, CENTER_TEXT, CENTER_TEXT, 10}, 0, 0},
    };
    const int x0 = 200, y0 = 150;
    for (const auto& c : cases) {
        const std::vector<uint8_t> want = reference(c.style, x0, y0, "12.5 V 3.00 A");
        int x = x0, y = y0;
        switch (c.routine) {
        case F: gprintf(&x, &y, "%4.1f V %d.%02d A", 12.5, 3, 0); break;
        case C: gprintc(&x, &y, "%4.1f V %d.%02d A", 12.5, 3, 0); break;
        case XY: gprintxy(x, y, "%4.1f V %d.%02d A", 12.5, 3, 0); break;
        }
        EXPECT_GT(fb::count(c.style.colour, 0, 0, 639, 479), 0) << c.name << ": nothing drawn";
        EXPECT_TRUE(frame() == want) << c.name << ": not the text outtextxy draws";
        EXPECT_EQ(x, x0 + c.dx) << c.name;
        EXPECT_EQ(y, y0 + c.dy) << c.name;
    }
}

TEST_F(Gprint, TextOfHundredAndFortyOrMoreIsCutAt139Characters) {
    const Style s{HORIZ_DIR, 1, LEFT_TEXT, TOP_TEXT, 15};
    const std::string long_text(200, 'W');
    const std::vector<uint8_t> want = reference(s, 0, 0, long_text.substr(0, 139).c_str());
    int x = 0, y = 0;
    gprintf(&x, &y, "%s", long_text.c_str());
    EXPECT_TRUE(frame() == want);
    EXPECT_EQ(y, 10);
}

} // namespace
