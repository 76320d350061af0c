// SPDX-License-Identifier: GPL-3.0-or-later
// Gstring: the frame, text area and cursor column, editing by keys (one table of cases, each
// also checked against a freshly drawn field with the expected text), the end keys and their
// flags, a press ending the edit, the saved area, hit and move.
#include "gui/gstring.h"

#include <string>
#include <vector>

#include "gui/general.h"
#include "platform/runtime.h"
#include "tests/gui/widget_fixture.h"

namespace {

using Fields = wt::Screen640;
using namespace wt;

// A key as the keyboard buffer delivers it: ascii 0 marks an extended key, which is told by its
// scan code. Plain characters are queued with scan 0, as the field goes by their ascii value.
struct Key {
    uint8_t ascii, scan;
};
const Key H{0, HOME}, E{0, END}, L{0, LEFT}, R{0, RIGHT}, D{0, DEL}, UPK{0, UP}, DNK{0, DOWN};
const Key BS{8, 0x0E}, ENT{13, 0x1C}, ESC{27, 0x01}, TAB{9, 0x0F};
Key ch(char c) { return Key{uint8_t(c), 0}; }

// Keys are queued before the edit starts, because the input call does not return until it meets an
// end key. A list for get_form_input() therefore has to finish with Enter, Escape, Tab, Up or
// Down.
void queue(const std::vector<Key>& keys)
{
    for (Key k : keys)
        Fields::key(k.ascii, k.scan);
}

// Collects all five flags in a fixed order, so one comparison also catches a flag that is set in
// addition to the expected one. Each word keeps its trailing space, and so do the expected
// strings.
std::string flags(Gstring& f)
{
    std::string s;
    if (f.returnhit()) s += "return ";
    if (f.escapehit()) s += "escape ";
    if (f.tabhit()) s += "tab ";
    if (f.uparrowhit()) s += "up ";
    if (f.dnarrowhit()) s += "down ";
    return s;
}

// The width is 4 * 8 + 2 = 34. The frame runs from x - 4 = 331 to x + width + 4 = 373 and from y -
// 9 = 211 to y + 9 = 229, so y is near the middle of the field and not its top.
TEST_F(Fields, SettingDialogVoltageFieldGeometry)
{
    Gstring f;
    f.init(335, 220, 4, 0, 0);
    EXPECT_EQ(f.width, 34);
    f.setincolors(4, 14);
    f.preset("12.5");
    f.show();
    // Sunken one-pixel frame (331, 211)-(373, 229).
    EXPECT_TRUE(row_is(211, 331, 372, 8));
    EXPECT_TRUE(column_is(331, 211, 228, 8));
    EXPECT_TRUE(row_is(229, 331, 373, 15));
    EXPECT_TRUE(column_is(373, 211, 229, 15));
    EXPECT_EQ(px(374, 220), 0);
    // Text area (333, 213)-(371, 226) in the area colour, the frame's grey around it.
    EXPECT_EQ(px(333, 213), 14);
    EXPECT_EQ(px(371, 226), 14);
    EXPECT_EQ(px(332, 212), 7);
    EXPECT_EQ(px(372, 227), 7);
    // The check asks for a fair number of text pixels rather than an exact count, so it does not
    // depend on the shapes of the digits.
    EXPECT_GT(fb::count(4, 335, 213, 366, 226), 20) << "the text in red";
    // The cursor after the fourth character: column x + 31 = 366, rows 214 to 226.
    EXPECT_EQ(f.cursor, 4);
    EXPECT_EQ(f.cursor_x, 366);
    f.showcurs();
    EXPECT_TRUE(column_is(366, 214, 226, 4));
    EXPECT_EQ(px(366, 213), 14);
    f.hidecurs();
    EXPECT_TRUE(column_is(366, 214, 226, 14));
}

// One edit: the starting text, the field's length and upper case setting, the keys, and the
// expected text, cursor and flags. The cursor is the number of characters before it, from 0 to the
// length of the text.
struct EditCase {
    const char* name;
    const char* start;
    int len, ucase;
    std::vector<Key> keys;
    const char* text;
    int cursor;
    const char* flags;
};

// Two cases traced: in "backspace in the middle", Home and two Rights put the cursor at 2, and the
// point before it goes, leaving "125" and cursor 1. In "insert into a full field" the 9 is refused
// and the cursor stays at 1, so nothing is overwritten or pushed out.
const EditCase edit_cases[] = {
    {"insert in the middle", "1.25", 5, 0, {H, R, ch('9'), ENT}, "19.25", 2, "return "},
    {"insert into a full field", "1.25", 4, 0, {H, R, ch('9'), ENT}, "1.25", 1, "return "},
    {"append", "12", 4, 0, {ch('3'), ENT}, "123", 3, "return "},
    {"backspace at the end", "1.25", 4, 0, {BS, ENT}, "1.2", 3, "return "},
    {"backspace in the middle", "1.25", 4, 0, {H, R, R, BS, ENT}, "125", 1, "return "},
    {"backspace at the start", "1.25", 4, 0, {H, BS, ENT}, "1.25", 0, "return "},
    {"backspace in an empty field", "", 4, 0, {BS, ENT}, "", 0, "return "},
    {"delete at the start", "1.25", 4, 0, {H, D, ENT}, ".25", 0, "return "},
    {"delete in the middle", "1.25", 4, 0, {H, R, D, ENT}, "125", 1, "return "},
    {"delete at the end", "1.25", 4, 0, {D, ENT}, "1.25", 4, "return "},
    {"delete in an empty field", "", 4, 0, {D, ENT}, "", 0, "return "},
    {"right at the end", "1.2", 5, 0, {R, R, ch('x'), ENT}, "1.2x", 4, "return "},
    {"left at the start", "25", 4, 0, {H, L, L, ch('1'), ENT}, "125", 1, "return "},
    {"home then end", "12", 5, 0, {H, E, ch('3'), ENT}, "123", 3, "return "},
    {"ucase", "", 5, 1, {ch('a'), ch('b'), ch('c'), ENT}, "ABC", 3, "return "},
    {"as typed", "", 5, 0, {ch('a'), ch('b'), ch('c'), ENT}, "abc", 3, "return "},
    {"full field", "", 2, 0, {ch('a'), ch('b'), ch('c'), ENT}, "ab", 2, "return "},
    {"space and punctuation", "12", 5, 0, {ch(' '), ch('-'), ENT}, "12 -", 4, "return "},
    {"other extended keys", "12", 5, 0, {H, {0, 82}, {0, 59}, {0, 73}, ch('7'), ENT}, "712", 1,
     "return "},
    {"escape", "12", 4, 0, {ch('3'), ESC}, "123", 3, "escape "},
    {"tab", "12", 4, 0, {TAB}, "12", 2, "tab "},
    {"up", "12", 4, 0, {ch('5'), UPK}, "125", 3, "up "},
    {"down", "12", 4, 0, {DNK}, "12", 2, "down "},
};

TEST_F(Fields, EditingByKeys)
{
    for (const EditCase& c : edit_cases) {
        SCOPED_TRACE(c.name);
        fb::start();
        Gstring f;
        f.init(100, 100, c.len, c.ucase, 0);
        f.preset(c.start);
        f.show();
        queue(c.keys);
        f.get_form_input();
        EXPECT_EQ(std::string(f.getstring()), c.text);
        EXPECT_EQ(f.cursor, c.cursor);
        // The cursor stands one pixel left of the next character's cell: 107 for cursor 1, and 99
        // for an empty field.
        EXPECT_EQ(f.cursor_x, 100 + 8 * c.cursor - 1);
        EXPECT_EQ(flags(f), c.flags);
        EXPECT_EQ(kbhit(), 0) << "every key was read";
        // On screen: the same as a field freshly drawn with the expected text.
        auto edited = area(90, 85, 100 + f.width + 10, 115);
        Gstring fresh;
        fresh.init(100, 100, c.len, c.ucase, 0);
        fresh.preset(c.text);
        fresh.show();
        EXPECT_EQ(edited, area(90, 85, 100 + f.width + 10, 115));
    }
}

// Up and Down end get_form_input(), where they lead to another field, but get_input() reads past
// them. They leave the cursor alone too: the 3 still lands at the end.
TEST_F(Fields, GetInputGoesOnPastUpAndDown)
{
    Gstring f;
    f.init(100, 100, 5, 0, 0);
    f.preset("12");
    f.show();
    queue({UPK, DNK, ch('3'), TAB});
    f.get_input();
    EXPECT_EQ(std::string(f.getstring()), "123");
    EXPECT_EQ(f.tabhit(), 1);
}

TEST_F(Fields, APressEndsTheEditWithNoFlag)
{
    Gstring f;
    f.init(100, 100, 5, 0, 0);
    f.preset("12");
    f.show();
    pointer(300, 300);
    // The button is already down when the edit starts, so the call returns before it reads the
    // waiting 3. Unlike Button::pressed(), it does not wait for the release.
    press();
    key('3');
    f.get_form_mouse_input();
    EXPECT_EQ(flags(f), "");
    EXPECT_EQ(std::string(f.getstring()), "12");
    EXPECT_EQ(the_mouse.LBP(), 1) << "the press is left for the caller";
    release();
    // The release takes some passes to arrive. Without this wait the next edit could see the
    // button still down and end at once.
    while (the_mouse.LBP())
        pass_pause();
    EXPECT_EQ(kbhit(), 1) << "no key was read";
    // The 3 from before is still first in the queue, so the second edit reads it and then Enter.
    queue({ENT});
    f.get_form_mouse_input();
    EXPECT_EQ(std::string(f.getstring()), "123");
    EXPECT_EQ(flags(f), "return ");
}

// show() clears the return and escape flags but leaves the tab flag, so code that redraws a field
// can still ask afterwards whether Tab ended the edit.
TEST_F(Fields, FlagsAfterShow)
{
    for (Key end : {ENT, ESC, TAB}) {
        Gstring f;
        f.init(100, 100, 4, 0, 0);
        f.show();
        queue({end});
        f.get_form_input();
        f.show();
        EXPECT_EQ(f.returnhit(), 0);
        EXPECT_EQ(f.escapehit(), 0);
        EXPECT_EQ(f.tabhit(), end.ascii == 9 ? 1 : 0);
    }
}

// Both calls put a field back into use without touching the tab flag; init() alone clears it.
// reset() also empties the text and brings back the colours 0 on 7. The new width is 6 * 8 + 2 =
// 50.
TEST_F(Fields, ResetAndReinitKeepTheTabFlag)
{
    Gstring f;
    f.init(100, 100, 4, 0, 0);
    f.setincolors(4, 14);
    f.preset("12");
    f.show();
    queue({TAB});
    f.get_form_input();
    f.reset();
    EXPECT_EQ(f.tabhit(), 1);
    EXPECT_EQ(f.fg, 0);
    EXPECT_EQ(f.bg, 7);
    EXPECT_EQ(std::string(f.getstring()), "");
    f.reinit(200, 200, 6, 1);
    EXPECT_EQ(f.tabhit(), 1);
    EXPECT_EQ(f.width, 50);
    f.init(200, 200, 6, 1, 0);
    EXPECT_EQ(f.tabhit(), 0);
}

TEST_F(Fields, HideRestoresTheSavedAreaAlsoWhenOutlined)
{
    busy_background();
    auto before = screen();
    Gstring f;
    f.init(335, 220, 4, 0, 1);
    f.preset("12.5");
    f.show();
    f.hide();
    EXPECT_EQ(screen(), before);
    // The same object is shown again after a hide, so it has to save the background anew. The
    // outline then comes on top of the saved state and must vanish with the field.
    f.show();
    f.outline(15, 0);
    f.hide();
    EXPECT_EQ(screen(), before);
    EXPECT_EQ(f.outlined, 0);
    EXPECT_EQ(f.isshown(), 0);
}

// With open bounds x runs from 332 to 372 and y from 212 to 229. The frame's left and right
// columns and its top row therefore do not hit, while its bottom row, 229, does.
TEST_F(Fields, HitHasOpenBounds)
{
    Gstring f;
    f.init(335, 220, 4, 0, 0);   // x-4 < px < x+38, y-9 < py < y+10
    struct Case { int x, y, hit; } cases[] = {
        {332, 212, 1}, {372, 229, 1}, {331, 220, 0}, {373, 220, 0}, {350, 211, 0}, {350, 230, 0},
    };
    for (auto c : cases) {
        pointer(c.x, c.y);
        EXPECT_EQ(f.hit(), c.hit) << c.x << "," << c.y;
    }
}

TEST_F(Fields, MoveKeepsTheFieldOnTheScreenWithItsCursor)
{
    busy_background();
    auto before = screen();
    Gstring f;
    f.init(335, 220, 4, 0, 1);
    f.preset("12");
    f.show();
    // Position (0, 0) would put the frame off the screen, so the field stops at (4, 9), where the
    // frame's corner is exactly at (0, 0). The cursor column must follow: 4 + 2 * 8 - 1 = 19.
    f.move(0, 0);
    EXPECT_EQ(f.Getx(), 4);
    EXPECT_EQ(f.Gety(), 9);
    EXPECT_EQ(f.cursor_x, 4 + 16 - 1);
    // At the other corner x stops at 639 - 34 - 6 = 599, which puts the frame's right edge on 599
    // + 34 + 4 = 637 and its bottom on 469 + 9 = 478.
    f.move(639, 479);
    EXPECT_EQ(f.Getx(), 639 - 34 - 6);
    EXPECT_EQ(f.Gety(), 469);
    // Three places have been drawn on by now. The final comparison holds only if both moves
    // restored the place they left and saved the one they went to.
    f.hide();
    EXPECT_EQ(screen(), before);
}

} // namespace
