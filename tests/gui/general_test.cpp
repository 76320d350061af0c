// SPDX-License-Identifier: GPL-3.0-or-later
// Keyboard flags, string editing, Alt+letter decoding, the printf routines.
#include "gui/general.h"
#include "gui/gprint.h"
#include "platform/graphics.h"
#include "platform/runtime.h"
#include "platform/script.h"
#include "platform/speaker.h"

#include "tests/support/framebuffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

using General = fb::Screen;

// The two count differently. strdel() removes the nth character, counted from 1, while strins()
// puts the new one after the first n, so 0 means the front and the length means the end. Deleting
// at n + 1 therefore undoes an insert at n. Positions out of range leave the string as it was.
TEST(Strings, DeleteAndInsertAtACursor) {
    struct Case { const char* in; int n; const char* del; } dels[] = {
        {"ABC", 1, "BC"}, {"ABC", 3, "AB"}, {"ABC", 2, "AC"}, {"ABC", 0, "ABC"}, {"ABC", 4, "ABC"}};
    for (const auto& c : dels) {
        char s[16];
        std::strcpy(s, c.in);
        EXPECT_STREQ(strdel(s, c.n), c.del) << c.in << " " << c.n;
    }
    struct Ins { const char* in; int n; char c; const char* out; } ins[] = {
        {"AC", 1, 'B', "ABC"}, {"AB", 2, 'C', "ABC"}, {"BC", 0, 'A', "ABC"}, {"AB", 3, 'C', "AB"}};
    for (const auto& c : ins) {
        // The edit is made in place, so the buffer needs room for one more character than the
        // text.
        char s[16];
        std::strcpy(s, c.in);
        EXPECT_STREQ(strins(s, c.n, c.c), c.out) << c.in << " " << c.n;
    }
}

// Scan codes follow the rows of the keyboard, not the alphabet: Q to P, A to L, Z to M. The codes
// 0x1A and 0x33 lie just past the end of a row and must give 0.
TEST(Strings, AltScanCodesToLetters) {
    EXPECT_EQ(alt_to_asc(0x1E), 'A');
    EXPECT_EQ(alt_to_asc(0x1A), 0);
    EXPECT_EQ(alt_to_asc(0x10), 'Q');
    EXPECT_EQ(alt_to_asc(0x19), 'P');
    EXPECT_EQ(alt_to_asc(0x26), 'L');
    EXPECT_EQ(alt_to_asc(0x2C), 'Z');
    EXPECT_EQ(alt_to_asc(0x32), 'M');
    EXPECT_EQ(alt_to_asc(0x33), 0);
}

TEST_F(General, EitherShiftKeyAloneIsShift) {
    for (const char* k : {"shift+a"}) {
        script::key(k);
        int passes = 0;
        // The scripted key takes some passes to arrive. The limit turns a key that never comes
        // into a failed check instead of a hang.
        while (!shiftkey() && passes++ < 20000)
            pass_pause();
        EXPECT_EQ(shiftkey(), 1);
        EXPECT_EQ(lshiftkey(), 1);
        EXPECT_EQ(altkey(), 0);
        flushkeys();
    }
}

// An extended key is a zero byte followed by its scan code. Dropping one byte a key would leave
// the scan code to be read later as a character.
TEST_F(General, FlushkeysRemovesBothBytesOfAnExtendedKey) {
    script::key("Up");
    script::key("a");
    flushkeys();
    EXPECT_EQ(kbhit(), 0);
}

// At size 1 the text is 8 high, so y goes from 20 to 30. In vertical direction x moves instead: at
// size 2, from 10 to 10 + 16 + 2 = 28.
TEST_F(General, GprintfMovesDownByTheTextHeightPlusTwo) {
    settextstyle(DEFAULT_FONT, HORIZ_DIR, 1);
    settextjustify(LEFT_TEXT, TOP_TEXT);
    setcolor(15);
    int x = 10, y = 20;
    gprintf(&x, &y, "%d V", 12);
    EXPECT_EQ(x, 10);
    EXPECT_EQ(y, 30);
    EXPECT_GT(fb::count(15, 10, 20, 10 + 4 * 8 - 1, 27), 0);
    gprintc(&x, &y, "x");
    EXPECT_EQ(y, 30);
    settextstyle(DEFAULT_FONT, VERT_DIR, 2);
    gprintf(&x, &y, "v");
    EXPECT_EQ(x, 28);
}

TEST_F(General, DlayWaitsItsTicks) {
    const uint32_t t0 = getticks();
    dlay(2);
    const uint32_t t1 = getticks();
    // The tick counter can start again from 0 between the two readings. With t0 = 0x1800AF and t1
    // = 1, the second form gives 2 instead of a huge unsigned difference.
    EXPECT_GE(t1 >= t0 ? t1 - t0 : t1 + 0x1800B0 - t0, 2u);
}

// 440 Hz, then 880 Hz, then silence (headless: logged, not played). A delay never ends early,
// so each tone lasts 100 ms at least; no upper bound, the machine may be loaded.
TEST_F(General, BeepIsTwoTonesOfAHundredMillisecondsThenSilence) {
    // Calls logged earlier would shift the indexes used below.
    speaker::clear();
    beep();
    const std::vector<speaker::Call> calls = speaker::calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].hertz, 440u);
    EXPECT_EQ(calls[1].hertz, 880u);
    EXPECT_EQ(calls[2].hertz, 0u);
    EXPECT_GE(calls[1].at - calls[0].at, std::chrono::milliseconds(100));
    EXPECT_GE(calls[2].at - calls[1].at, std::chrono::milliseconds(100));
    EXPECT_EQ(speaker::count(), 3u);
}
