// SPDX-License-Identifier: GPL-3.0-or-later
// Input fidelity: events delivered faster than the program polls reach it whole and in order.
#include "gui/general.h"
#include "gui/mouse.h"
#include "platform/input.h"
#include "platform/runtime.h"
#include "platform/script.h"

#include "tests/support/framebuffer.h"
#include "tests/support/time_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

class Input : public fb::Screen {
protected:
    void SetUp() override {
        fb::Screen::SetUp();
        the_mouse.init();
        the_mouse.arm();
    }
    void TearDown() override {
        the_mouse.unarm();
        fb::Screen::TearDown();
    }
};

// Reads one key as the program does, waiting with pass pauses; -1 after `passes` passes.
int wait_key(int passes = 20000) {
    for (int i = 0; i < passes; ++i) {
        if (kbhit())
            return getch();
        pass_pause();
    }
    return -1;
}

TEST_F(Input, PressAndReleaseInOneBatchAreOneClick) {
    script::click(100, 50);
    std::vector<int> seen;
    for (int i = 0; i < 200; ++i) {
        const int b = the_mouse.LBP();
        if (seen.empty() || seen.back() != b)
            seen.push_back(b);
        pass_pause();
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 0}));
    EXPECT_EQ(_MX, 100);
    EXPECT_EQ(_MY, 50);
}

TEST_F(Input, PressSeenWhereItHappenedThoughThePointerMovedOn) {
    script::move(10, 10);
    script::press();
    script::move(300, 200);
    script::release();
    the_mouse.get_status();
    EXPECT_EQ(the_mouse.buttons, 1);
    EXPECT_EQ(_MX, 10);
    the_mouse.get_status();
    EXPECT_EQ(the_mouse.buttons, 0);
    EXPECT_EQ(_MX, 300);
    EXPECT_EQ(_MY, 200);
}

// A click's release waits until the program has read the press and slept: reads and passes
// on the way into a waiting loop all see the button down. A loop that never sleeps still gets
// the release.
TEST_F(Input, AClickLooksHeldUntilTheProgramSlept) {
    script::click(20, 30);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(the_mouse.LBP(), 1) << "read " << i;
        kbhit();
    }
    delay(1);
    EXPECT_EQ(the_mouse.LBP(), 0);

    script::click(40, 50);
    std::vector<int> seen;
    const auto end = std::chrono::steady_clock::now() + test_support::limit(std::chrono::seconds(20));
    while (seen.size() < 2 && std::chrono::steady_clock::now() < end) {
        const int b = the_mouse.LBP();
        if (seen.empty() || seen.back() != b)
            seen.push_back(b);
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 0}));
    EXPECT_EQ(_MX, 40);
}

TEST_F(Input, AltLetterInOneBatchIsSeenByALoopWaitingForAlt) {
    script::key("alt+r");
    int passes = 0;
    while (!altkey() && passes++ < 20000)
        pass_pause();
    ASSERT_EQ(altkey(), 1);
    EXPECT_EQ(wait_key(), 0);
    EXPECT_EQ(getch(), 0x13);
    EXPECT_EQ(alt_to_asc(0x13), 'R');
    // Released once the key was read.
    passes = 0;
    while (altkey() && passes++ < 20000)
        pass_pause();
    EXPECT_EQ(altkey(), 0);
}

TEST_F(Input, AltStillHeldWhenTheKeyIsReadFirst) {
    script::key("alt+x");
    ASSERT_EQ(wait_key(), 0);
    EXPECT_EQ(getch(), 0x2D);
    EXPECT_EQ(altkey(), 1);
}

TEST_F(Input, TwentyKeysAtOnceArriveInOrder) {
    const std::string typed = "abcdefghijklmnopqrst";
    script::text(typed);
    std::string got;
    for (size_t i = 0; i < typed.size(); ++i) {
        const int c = wait_key();
        ASSERT_GE(c, 0) << "after " << got;
        got += char(c);
    }
    EXPECT_EQ(got, typed);
    EXPECT_EQ(kbhit(), 0);
}

TEST_F(Input, ALoopThatNeverReadsTheShiftStateStillGetsItsKeys) {
    script::key("shift+Tab");
    script::key("alt+r");
    script::key("Enter");
    struct Want { int first, second; } want[] = {{0, 0x0F}, {0, 0x13}, {13, -1}};
    for (const auto& w : want) {
        EXPECT_EQ(wait_key(), w.first);
        if (w.second >= 0) {
            EXPECT_EQ(getch(), w.second);
        }
    }
}

// A pass of a text field's edit loop: one key, taken only while neither Alt nor Ctrl is held.
// Returns the key or -1.
int field_pass() {
    int c = -1;
    if (kbhit() && !altkey() && !ctrlkey())
        c = getch();
    pass_pause();
    return c;
}

// Capitals typed with Shift, each with its own Shift press and release, all at once: each
// is taken at the field's next look, none waits for the shift state to be read.
TEST_F(Input, ShiftNeverHoldsTypedKeysBack) {
    const std::string typed = "PSUTESTQ";
    for (char ch : typed)
        script::key(std::string("shift+") + char(ch - 'A' + 'a'));
    std::string got;
    int passes = 0;
    while (got.size() < typed.size() && passes < 20000) {
        ++passes;
        if (const int c = field_pass(); c >= 0)
            got += char(c);
    }
    EXPECT_EQ(got, typed);
    EXPECT_LE(passes, int(typed.size()) + 2) << "passes needed for " << typed.size() << " keys";
}

// Keys and clicks across the two devices are taken in the order they happened, by a loop
// that reads a key, then the button (a field ending its edit on a press).
TEST_F(Input, KeysAndClicksAreTakenInTheirOrder) {
    struct Case {
        const char* name;
        const char* before;   // typed before the click
        const char* after;    // typed after it
    } cases[] = {
        {"a word, then OK clicked", "PSUTEST", ""},
        {"a click, then typing", "", "ab"},
        {"typing on both sides", "12", "34"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        input::reset();
        for (const char* p = c.before; *p; ++p)
            script::key(*p >= 'A' && *p <= 'Z' ? std::string("shift+") + char(*p - 'A' + 'a')
                                               : std::string(1, *p));
        script::click(200, 100);
        script::text(c.after);
        std::string at_press, got;
        bool pressed = false;
        for (int i = 0; i < 20000 && (!pressed || got.size() < std::strlen(c.after)); ++i) {
            if (const int k = field_pass(); k >= 0)
                (pressed ? got : at_press) += char(k);
            if (!pressed && the_mouse.LBP())
                pressed = true;
        }
        EXPECT_TRUE(pressed);
        EXPECT_EQ(at_press, c.before) << "keys read before the press was seen";
        EXPECT_EQ(got, c.after) << "keys read after it";
    }
}

// A pure modifier tap (Alt pressed and let go with nothing typed) is seen by the next read.
TEST_F(Input, AnAltTapIsSeenOnce) {
    input::modifiers(0x08);
    input::modifiers(0);
    EXPECT_EQ(altkey(), 1);
    EXPECT_EQ(altkey(), 0);
}

TEST_F(Input, EveryLeftPressReachesTheHandlerInOrder) {
    // Two clicks delivered at once count as a double click: the handler saw both presses.
    script::click(5, 5);
    script::click(5, 5);
    int clicks = 0, last = 0;
    for (int i = 0; i < 400; ++i) {
        const int b = the_mouse.LBP();
        clicks += b && !last;
        last = b;
        pass_pause();
    }
    EXPECT_EQ(clicks, 2);
    EXPECT_EQ(the_mouse.LBDCLK(), 1);
    EXPECT_EQ(the_mouse.LBDCLK(), 0);
}

TEST_F(Input, KeyNamesGiveTheirCodes) {
    struct Case { const char* name; std::vector<int> codes; } cases[] = {
        {"Enter", {13}}, {"Esc", {27}}, {"Tab", {9}}, {"Backspace", {8}}, {"Space", {32}},
        {"Up", {0, 72}}, {"Down", {0, 80}}, {"Left", {0, 75}}, {"Right", {0, 77}},
        {"Home", {0, 71}}, {"End", {0, 79}}, {"Delete", {0, 83}}, {"F1", {0, 59}},
        {"a", {'a'}}, {"shift+a", {'A'}}, {"ctrl+c", {3}}, {"alt+a", {0, 0x1E}},
        {"7", {'7'}}, {"shift+7", {'&'}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(script::key(c.name)) << c.name;
        std::vector<int> got;
        int k;
        while (got.size() < c.codes.size() && (k = wait_key()) >= 0) {
            got.push_back(k);
            if (k == 0)
                got.push_back(getch());
        }
        EXPECT_EQ(got, c.codes) << c.name;
    }
    EXPECT_FALSE(script::key("Nokey"));
}

} // namespace
