// SPDX-License-Identifier: GPL-3.0-or-later
// Scripts: the format, the idle rule, snapshots, the end of a script.
#include "gui/menubar.h"
#include "gui/mouse.h"
#include "gui/pulldown.h"
#include "platform/display.h"
#include "platform/graphics.h"
#include "platform/input.h"
#include "platform/pacing.h"
#include "platform/runtime.h"
#include "platform/script.h"

#include "tests/support/framebuffer.h"
#include "tests/support/time_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// The figures below follow the pacing's (pacing.h), so that a change there changes them too.
// Passes average pass_time. A loop that waits for the script gives up after as many passes as
// the script's own limit lasts (a program not idle within idle_timeout ends the run), scaled.
const long most_passes = long(test_support::limit(pacing::idle_timeout) / pacing::pass_time);
// The idle rule once over: quiet_passes passes and quiet_time.
constexpr long idle_span = std::max(long(pacing::quiet_passes), long(pacing::quiet_time / pacing::pass_time));

class Script : public fb::Screen {
protected:
    void TearDown() override {
        script::unload();
        fb::Screen::TearDown();
    }
};

TEST_F(Script, BadLinesAreRefusedWithTheirNumber) {
    struct Case { const char* text; const char* error; } cases[] = {
        {"key Enter\nfly 1 2\n", "line 2: unknown command \"fly\""},
        {"key Nokey\n", "line 1: unknown key \"Nokey\""},
        {"move 10\n", "line 1: move needs X Y"},
        {"click 1 2 middle\n", "line 1: button is left or right"},
        {"wait\n", "line 1: wait needs milliseconds"},
        {"snapshot\n", "line 1: snapshot needs a file name"},
        {"# comment\n\nidle extra\n", "line 3: unexpected \"extra\""},
        {"text \xC3\xA9\n", "line 1: no key types '\xC3'"},
        {"quiet 0\n", "line 1: quiet needs 1 to 1000 milliseconds"},
        {"quiet\n", "line 1: quiet needs 1 to 1000 milliseconds"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(script::load_text(c.text, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// A small program of its own: a loop that draws a bar per key and ends on Esc.
int run_loop(long max_passes) {
    int keys = 0;
    for (long i = 0; i < max_passes; ++i) {
        if (kbhit()) {
            const int c = getch();
            if (c == 27)
                return keys;
            setfillstyle(SOLID_FILL, 1 + keys % 14);
            bar(keys * 10, 0, keys * 10 + 8, 8);
            ++keys;
        }
        pass_pause();
    }
    return -1;
}

TEST_F(Script, CommandsRunInTurnAndSnapshotsAreExact) {
    char dir[] = "/tmp/zulan-scriptXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string a = std::string(dir) + "/a.png", b = std::string(dir) + "/b.png";
    std::string error;
    ASSERT_TRUE(script::load_text("key x\nsnapshot " + a + "\ntext yz\nsnapshot " + b +
                                      "\nkey Esc\n",
                                  &error))
        << error;
    EXPECT_EQ(run_loop(most_passes), 3);
    EXPECT_TRUE(script::done());
    // The first snapshot shows one bar, the second three: each waited for the drawing.
    EXPECT_TRUE(fb::matches_golden("tests/platform/golden/script_three_bars.png"));
    fb::start();
    setfillstyle(SOLID_FILL, 1);
    bar(0, 0, 8, 8);
    // Compare the first snapshot by writing ours beside it.
    const std::string mine = std::string(dir) + "/mine.png";
    ASSERT_TRUE(display::write_png(mine.c_str()));
    auto slurp = [](const std::string& p) {
        std::string s;
        FILE* f = std::fopen(p.c_str(), "rb");
        if (!f)
            return s;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        std::fclose(f);
        return s;
    };
    EXPECT_FALSE(slurp(a).empty());
    EXPECT_EQ(slurp(a), slurp(mine));
    EXPECT_NE(slurp(a), slurp(b));
    std::remove(a.c_str());
    std::remove(b.c_str());
    std::remove(mine.c_str());
    rmdir(dir);
}

int closes = 0;
void count_close() { ++closes; }

TEST_F(Script, CloseAtTheEndPressesTheCloseButtonOnce) {
    display::set_close_handler(count_close);
    std::string error;
    ASSERT_TRUE(script::load_text("key a\n", &error, true)) << error;
    closes = 0;
    for (long i = 0; i < most_passes && closes == 0; ++i) {
        if (kbhit())
            getch();
        pass_pause();
    }
    // Time for the idle rule several times over: a second press would come in it.
    for (long i = 0; i < 4 * idle_span; ++i)
        pass_pause();
    EXPECT_EQ(closes, 1);
    display::set_close_handler(nullptr);
}

TEST_F(Script, WaitsWhileTheProgramIsInATimedWait) {
    std::string error;
    ASSERT_TRUE(script::load_text("key a\n", &error)) << error;
    // A program that is only ever in timed waits is never idle: the key stays unsent, though
    // the waits last more passes and more time than the idle rule asks.
    for (unsigned long i = 0; i < 2 * pacing::quiet_passes; ++i)
        wait_pause();
    delay(unsigned(std::chrono::duration_cast<std::chrono::milliseconds>(2 * pacing::quiet_time).count()));
    EXPECT_FALSE(script::done());
    for (long i = 0; i < most_passes && !script::done(); ++i)
        pass_pause();
    EXPECT_TRUE(script::done());
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(getch(), 'a');
}

// `quiet` sets how long the program must have been quiet before the next command.
TEST_F(Script, QuietSetsTheIdleWait) {
    for (const int ms : {300, 5}) {
        SCOPED_TRACE("quiet " + std::to_string(ms));
        std::string error;
        ASSERT_TRUE(script::load_text("quiet " + std::to_string(ms) + "\nkey a\n", &error))
            << error;
        const auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < most_passes && !script::done(); ++i)
            pass_pause();
        const auto waited = std::chrono::steady_clock::now() - t0;
        EXPECT_TRUE(script::done());
        EXPECT_GE(waited, std::chrono::milliseconds(ms));
        EXPECT_EQ(getch(), 'a');
        script::unload();
    }
}

// A dialog that polls only the mouse leaves typed keys in the BIOS buffer, as on the PC; the
// script goes on all the same, also when more keys than the buffer holds were typed. A loop
// that looks at the keyboard but leaves a key unread is not idle.
TEST_F(Script, KeysALoopNeverLooksAtDoNotStallTheScript) {
    struct Case { const char* name; const char* typed; int buffered; } cases[] = {
        {"one key", "key Esc\n", 1},
        {"more than the buffer holds", "text abcdefghijklmnopqrst\n", 16},
        {"modified keys behind a full buffer", "text abcdefghijklmnopqrst\nkey shift+Tab\nalt r\n",
         16},
    };
    for (const auto& c : cases) {
        fb::start();
        std::string error;
        ASSERT_TRUE(script::load_text(std::string(c.typed) + "move 100 120\n", &error)) << error;
        for (long i = 0; i < most_passes && !script::done(); ++i) {
            the_mouse.get_status();
            pass_pause();
        }
        EXPECT_TRUE(script::done()) << c.name;
        // The move goes in once the program read the mouse, or after a gate's passes.
        for (unsigned long i = 0; i < 2 * pacing::gate_passes; ++i)
            pass_pause();
        the_mouse.get_status();
        EXPECT_EQ(the_mouse.pos_x, 100) << c.name;
        EXPECT_EQ(the_mouse.pos_y, 120) << c.name;
        EXPECT_EQ(input::buffered(), c.buffered) << c.name;
        script::unload();
    }
    // The same key in a loop that asks kbhit() every pass but never reads it.
    fb::start();
    script::key("Esc");
    for (long i = 0; i < 6 * idle_span; ++i) {
        kbhit();
        pass_pause();
    }
    EXPECT_FALSE(script::idle());
    EXPECT_EQ(getch(), 27);
    for (long i = 0; i < most_passes && !script::idle(); ++i) {
        kbhit();
        pass_pause();
    }
    EXPECT_TRUE(script::idle());
}

// Fresh graphics, the mouse armed, and a menu of the options One, Two, Three (values 1-3).
void start_with_menu(pulldown& menu, int x, int y) {
    fb::start();
    the_mouse.init();
    the_mouse.arm();
    menu.init(BLACK, LIGHTGRAY, WHITE, BLUE, x, y);
    menu.set_option(0, "&One", 1);
    menu.set_option(1, "&Two", 2);
    menu.set_option(2, "T&hree", 3);
}

// A menu's tracking loop reads the button as it enters and again as it loops while the button
// is down: a click delivered in one go must look held until the menu waits for the release,
// so it picks the option under the pointer, as two separate commands do. Off every option it
// cancels.
TEST_F(Script, AClickOnAnOpenMenusOptionChoosesIt) {
    struct Case { const char* script; int result; } cases[] = {
        {"click 110 118\n", 2},
        {"move 110 130\npress\nrelease\n", 3},
        {"click 110 106\n", 1},
        {"doubleclick 110 130\n", 3},
        {"click 300 300\n", pulldown::CANCELLED},
    };
    for (const auto& c : cases) {
        pulldown menu;
        start_with_menu(menu, 100, 100);
        std::string error;
        ASSERT_TRUE(script::load_text(c.script, &error)) << error;
        EXPECT_EQ(menu.trackmenu(), c.result) << c.script;
        EXPECT_TRUE(script::done()) << c.script;
        EXPECT_FALSE(menu.is_shown()) << c.script;
        the_mouse.unarm();
        script::unload();
    }
}

// The same under a menu bar, as the main loop polls it: a click on the title leaves the menu
// open, and a further click picks an option or, off the menu, closes it; a drag from the
// title to an option picks it as the button is let go.
TEST_F(Script, AClickOnAMenuBarTitleOpensItsMenuForTheNextClick) {
    struct Case { const char* script; int result; } cases[] = {
        {"click 30 5\nclick 30 32\n", 2},
        {"click 30 5\nclick 30 20\n", 1},
        {"move 30 5\npress\nmove 30 32\nrelease\n", 2},
        {"click 30 5\nclick 300 300\n", menubar::MOUSE_CANCELLED},
    };
    for (const auto& c : cases) {
        pulldown menu;
        start_with_menu(menu, 0, 0);
        menubar bar;
        bar.init(0, 15, 14, 1);
        bar.set_title(0, "&Remote", &menu);
        bar.display();
        std::string error;
        ASSERT_TRUE(script::load_text(c.script, &error)) << error;
        int result = -1;
        for (long i = 0; i < most_passes && result < 0; ++i) {
            if (bar.triggered())
                result = bar.trackbar();
            pass_pause();
        }
        EXPECT_EQ(result, c.result) << c.script;
        EXPECT_TRUE(script::done()) << c.script;
        EXPECT_FALSE(menu.is_shown()) << c.script;
        the_mouse.unarm();
        script::unload();
    }
}

} // namespace
