// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/menubar.h"

#include <cctype>
#include <cstring>

#include "gui/general.h"
#include "gui/mouse.h"
#include "platform/graphics.h"
#include "platform/runtime.h"

namespace {

// Lays out a row of titles with their pull-downs and turns Alt+letter or a mouse press into the
// value of a chosen option. triggered() detects the start and leaves a keyed title in selected;
// trackbar() takes it from there and moves between keyboard and mouse states until there is a
// result. Before trackbar() runs, set_title() must have filled the first count entries in index
// order, each with a pull-down, because it uses them without a null test.
constexpr int MAX_TITLES = 10;
constexpr int NO_KEY = 255;        // no code from a pull-down yet
constexpr int LOWEST_CODE = 70;    // option values are below this

}  // namespace

menubar::menubar()
{
    for (int i = 0; i < MAX_TITLES; ++i) {
        titles[i] = new option;
        menus[i] = nullptr;
    }
}

menubar::~menubar()
{
    for (option* t : titles)
        delete t;
}

void menubar::init(int fg, int bg, int hfg, int hbg)
{
    this->fg = fg;
    this->bg = bg;
    this->hfg = hfg;
    this->hbg = hbg;
    // A count of 0 takes earlier titles out of use, while their option objects stay allocated for
    // the next set_title().
    count = 0;
    three_d = 0;
    selected = 0;
    std::memset(hotkeys, 0, sizeof hotkeys);
}

void menubar::set_title(int index, const char* text, pulldown* menu)
{
    if (index < 0 || index >= MAX_TITLES)
        return;
    if (!text)
        text = "";

    settextstyle(DEFAULT_FONT, HORIZ_DIR, 1);
    // The column is summed from the titles before this one, which is why they must be set first.
    // Earlier titles 32 and 40 pixels wide put index 2 at 10 + 47 + 55 = 112.
    int column = 10;
    for (int k = 0; k < index; ++k)
        column += textwidth(titles[k]->get_text()) + 15;

    // Entry i belongs to title i; a title without '&' leaves its entry free.
    if (const char* amp = std::strchr(text, '&'))
        hotkeys[index] = static_cast<char>(std::toupper(static_cast<unsigned char>(amp[1])));

    titles[index]->init(column, 0, text, 0);
    menus[index] = menu;
    // count grows with the calls and not with the index, so each index is to be set once after
    // init().
    count += 1;
}

// Titles beyond count are not reached, so this belongs after the last set_title().
void menubar::make_3d()
{
    for (int i = 0; i < count; ++i) {
        titles[i]->three_d = 1;
        if (menus[i])
            for (option& o : menus[i]->options)
                o.three_d = 1;
    }
    three_d = 1;
}

void menubar::display()
{
    the_mouse.hide();
    setfillstyle(SOLID_FILL, three_d ? LIGHTGRAY : bg);
    bar(0, 0, getmaxx(), 12);
    setcolor(BLACK);
    setlinestyle(SOLID_LINE, 0, NORM_WIDTH);
    line(0, 13, getmaxx(), 13);
    the_mouse.show();
    // The titles come after the bar, which would otherwise paint over them.
    for (int i = 0; i < count; ++i)
        titles[i]->display(fg, bg, 0);
}

int menubar::kb_triggered()
{
    if (!altkey())
        return 0;
    // Holding Alt blocks here until a key arrives or Alt is released; a release without a key
    // gives 0.
    while (altkey() && !kbhit())
        pass_pause();
    if (!kbhit())
        return 0;
    // Alt+letter arrives as 0 and then a scan code. Any other first byte is an ordinary character
    // and is dropped with the rest of the buffer.
    if (getch() != 0) {
        flushkeys();
        return 0;
    }
    const char letter = alt_to_asc(static_cast<unsigned char>(getch()));
    // Free hotkeys entries are 0 too, so without this test an unknown key would select the first
    // title that has no hot key.
    if (letter == 0)
        return 0;
    for (int i = 0; i < count; ++i) {
        if (hotkeys[i] == letter) {
            selected = i;
            return 1;
        }
    }
    return 0;
}

int menubar::mouse_triggered()
{
    return the_mouse.LBP() && hit();
}

int menubar::triggered()
{
    const int by_key = kb_triggered();
    const int by_mouse = mouse_triggered();
    if (by_key || by_mouse) {
        flushkeys();
        return 1;
    }
    return 0;
}

int menubar::hit()
{
    for (int i = 0; i < count; ++i)
        if (titles[i]->hit())
            return 1;
    return 0;
}

int menubar::trackbar()
{
    int cur = selected;
    // The choice is used once; unless Alt+letter sets it again, the next call starts from title 0.
    selected = 0;
    if (count == 0 || cur < 0 || cur >= count)
        return NO_TITLE;

    int key = NO_KEY;   // last code handed back by a pull-down
    int r = NO_KEY;     // result of a mouse-driven tracking
    int si = 0;         // title under the mouse

    if (altkey())
        for (int i = 0; i < count; ++i)
            if (menus[i]->is_shown())
                menus[i]->hide();
    // Tracking starts only after Alt has been released.
    while (altkey())
        pass_pause();

    for (int i = 0; i < count; ++i)
        if (!menus[i]->is_part_of_menubar())
            menus[i]->adjust_pos_to_menubar(titles[i]->Getx());

    auto close = [this](int i) {
        if (menus[i]->is_shown())
            menus[i]->hide();
        titles[i]->display(fg, bg, 0);
    };
    auto is_turn = [](int code) { return code == pulldown::LEFT || code == pulldown::RIGHT; };

    // With the button up, the selected title is opened and tracked at once. With it down, key
    // stays NO_KEY and the first pass of the loop goes to MOUSE.
    if (!the_mouse.LBP()) {
        titles[cur]->display(hfg, hbg, 1);
        menus[cur]->display();
        key = menus[cur]->trackmenu();
        flushkeys();
    }

    // Each state is a step of the interaction; the loop moves between them.
    enum { KEYBOARD, MOUSE, FIND_TITLE, FINISH } state = KEYBOARD;
    for (;;) {
        switch (state) {
        case KEYBOARD:
            while (key == NO_KEY && !the_mouse.LBP())
                pass_pause();
            if (key == NO_KEY) {
                state = MOUSE;
            } else if (is_turn(key)) {
                menus[cur]->hide();
                titles[cur]->display(fg, bg, 0);
                // The turn wraps at both ends: with four titles, right from 3 gives 0 and left
                // from 0 gives (0 + 3) % 4 = 3. Adding count - 1 avoids a negative remainder.
                cur = key == pulldown::RIGHT ? (cur + 1) % count : (cur + count - 1) % count;
                titles[cur]->display(hfg, hbg, 1);
                key = menus[cur]->trackmenu();
                flushkeys();
            } else if (key == pulldown::CANCELLED) {
                close(cur);
                return KEY_CANCELLED;
            } else if (key < LOWEST_CODE) {
                close(cur);
                return key;
            } else {
                // A code of 70 or more that is neither a turn nor a cancel names no option, so the
                // mouse decides what comes next.
                state = MOUSE;
            }
            break;

        case MOUSE:
            if (!the_mouse.LBP()) {
                close(cur);
                return NO_TITLE;
            }
            // Everything open or highlighted is put back first, so FIND_TITLE starts from a plain
            // bar.
            for (int i = 0; i < count; ++i) {
                if (titles[i]->is_highlighted())
                    titles[i]->display(fg, bg, 0);
                if (menus[i]->is_shown())
                    menus[i]->hide();
            }
            state = FIND_TITLE;
            break;

        case FIND_TITLE: {
            si = 0;
            while (si < count && !titles[si]->hit())
                ++si;
            // The states that lead here have already closed their menus, so there is nothing to
            // tidy up before returning.
            if (si == count)
                return NO_TITLE;
            cur = si;
            titles[si]->display(hfg, hbg, 1);
            menus[si]->display();

            state = FINISH;
            bool decided = false;   // r or the next state is known
            while (!decided && the_mouse.LBP()) {
                pass_pause();
                bool other = false;
                // The current title is skipped, so the menu changes only when the pointer reaches
                // a different one.
                for (int j = 0; j < count && !other; ++j)
                    other = j != si && titles[j]->hit();
                if (other) {
                    menus[si]->hide();
                    titles[si]->display(fg, bg, 0);
                    state = FIND_TITLE;
                    decided = true;
                    break;
                }
                pulldown& m = *menus[si];
                for (int k = 0; k < m.count && !decided; ++k) {
                    if (!m.options[k].hit())
                        continue;
                    r = m.trackmenu();
                    // A turn is handed to KEYBOARD through key; cur already equals si, so it moves
                    // on from the title now open. ON_BAR decides nothing, and the loop goes on
                    // while the button is held.
                    if (is_turn(r)) {
                        key = r;
                        state = KEYBOARD;
                        decided = true;
                    } else if (r != pulldown::ON_BAR) {
                        state = FINISH;
                        decided = true;
                    }
                }
            }
            // This leaves the switch and not the outer loop, which then enters the state chosen
            // above.
            if (decided)
                break;

            // The button was released.
            if (titles[si]->hit())
                r = menus[si]->trackmenu();   // stays open for the keyboard or a further click
            else
                menus[si]->hide();
            if (is_turn(r)) {
                key = r;
                state = KEYBOARD;
            } else if (r == pulldown::ON_BAR) {
                menus[si]->hide();
                titles[si]->display(fg, bg, 0);
                state = FIND_TITLE;
            } else {
                state = FINISH;
            }
            break;
        }

        case FINISH:
            close(si);
            // If no pull-down gave a code, r is still NO_KEY, whose value 255 the caller reads as
            // KEY_CANCELLED.
            return r;
        }
    }
}
