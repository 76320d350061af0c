// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/pulldown.h"

#include <cctype>
#include <cstring>

#include "gui/general.h"
#include "gui/mouse.h"
#include "gui/panel.h"
#include "platform/graphics.h"
#include "platform/runtime.h"

namespace {

// Runs a vertical menu from setup to the chosen value. init empties the slots and set_option fills
// them from index 0; position or adjust_pos_to_menubar can then shift the whole stack, and
// trackmenu displays the menu, follows keys and mouse and returns a result. The first slot with
// empty text ends the list, and count, width and height are measured again whenever display draws.
// hide puts back the pixels display copied, at the current x and y, so the menu must not be
// repositioned in between.
constexpr int MAX_OPTIONS = 20;
// One less than the 13 rows an ordinary option paints (y to y+12), so neighbours share a row; a
// divider likewise takes 6 of its 7.
constexpr int ORDINARY_HEIGHT = 12;
constexpr int DIVIDER_HEIGHT = 6;

char upper(char c)
{
    // toupper is undefined for negative values other than EOF, hence the detour through unsigned
    // char.
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

}  // namespace

void pulldown::init(int fg, int bg, int hfg, int hbg, int x, int y)
{
    this->fg = fg;
    this->bg = bg;
    this->hfg = hfg;
    this->hbg = hbg;
    this->x = x;
    this->y = y;
    for (option& o : options)
        o.clear();
    std::memset(hotkeys, 0, sizeof hotkeys);
    shown = 0;
    part_of_menubar = 0;
    width = 0;
    height = 0;
    count = 0;
}

void pulldown::set_option(int index, const char* text, int r_value)
{
    if (index < 0 || index >= MAX_OPTIONS)
        return;
    if (!text)
        text = "";

    // Stacked by what the options above are, as the frame is measured: a divider takes 6
    // rows, every other option 12.
    int yoff = 0;
    // With a divider at index 1 and ordinary options around it, option 3 starts 12 + 6 + 12 = 30
    // rows down.
    for (int i = 0; i < index; ++i)
        yoff += options[i].is_divider() ? DIVIDER_HEIGHT : ORDINARY_HEIGHT;

    // The letter after the first '&', else the first letter. Entry i belongs to option i.
    const char* amp = std::strchr(text, '&');
    hotkeys[index] = upper(amp ? amp[1] : text[0]);

    options[index].init(x + 1, y + 1 + yoff, text, r_value);
}

void pulldown::display()
{
    if (shown)
        return;
    the_mouse.hide();
    determine_width_height();

    elim();
    // The shadow reaches 3 pixels past the inner size, one more than the frame, so the copy has to
    // reach as far.
    image_size = imagesize(x, y, x + width + 3, y + height + 3);
    saved_image = new unsigned char[image_size & 0xFFFF];
    getimage(x, y, x + width + 3, y + height + 3, saved_image);

    setcolor(BLACK);
    rectangle(x, y, x + width + 2, y + height + 2);
    line(x + 3, y + height + 3, x + width + 3, y + height + 3);
    line(x + width + 3, y + 3, x + width + 3, y + height + 3);

    widget::wait_retrace();   // paint while the beam returns: no tearing
    for (int i = 0; i < count; ++i)
        options[i].display(fg, bg, 0);

    shown = 1;
    the_mouse.show();
}

void pulldown::hide()
{
    if (!shown)
        return;
    if (saved_image) {
        the_mouse.hide();
        widget::wait_retrace();
        putimage(x, y, saved_image, COPY_PUT);
        delete[] saved_image;
        saved_image = nullptr;
        the_mouse.show();
    }
    shown = 0;
}

int pulldown::is_shown() { return shown; }

void pulldown::determine_width_height()
{
    count = 0;
    while (count < MAX_OPTIONS && options[count].get_text()[0] != '\0')
        ++count;

    settextstyle(DEFAULT_FONT, HORIZ_DIR, 1);
    width = 0;
    height = 0;
    for (int i = 0; i < count; ++i) {
        const int w = textwidth(options[i].get_text());
        if (w > width)
            width = w;
        height += options[i].is_divider() ? DIVIDER_HEIGHT : ORDINARY_HEIGHT;
    }
    width += 10;
    adjust_option_widths();
}

void pulldown::adjust_option_widths()
{
    for (int i = 0; i < count; ++i)
        options[i].set_width(width);
}

namespace {

void place_options(option* options, int x, int y)
{
    int yoff = 0;
    for (int i = 0; i < MAX_OPTIONS; ++i) {
        options[i].adjust_pos_to_pulldown(x + 1, y + 1 + yoff);
        yoff += options[i].is_divider() ? DIVIDER_HEIGHT : ORDINARY_HEIGHT;
    }
}

}  // namespace

void pulldown::position(int x, int y)
{
    this->x = x;
    this->y = y;
    if (width == 0)
        determine_width_height();
    // Flips to the left of the point: with getmaxx() 639, x = 600 and width 100 the menu moves to
    // 496 and its shadow ends at 599, just beside the point.
    if (this->x + width > getmaxx() - 4) {
        this->x -= width + (getmaxx() == 319 ? 5 : 4);
        if (this->x < 1)
            this->x = 1;
    }
    if (this->y + height > getmaxy() - 4) {
        this->y -= height + 4;
        if (this->y < 1)
            this->y = 1;
    }
    place_options(options, this->x, this->y);
}

void pulldown::adjust_pos_to_menubar(int x)
{
    this->x = x;
    // The row below the bar, whose last row, 12, is the limit trackmenu tests for ON_BAR.
    y = 13;
    part_of_menubar = 1;
    if (width == 0)
        determine_width_height();
    // Slides left only as far as needed, where position would flip: the same 600 and 100 give 535.
    if (this->x + width > getmaxx() - 4)
        this->x = getmaxx() - width - (getmaxx() == 319 ? 5 : 4);
    place_options(options, this->x, y);
}

int pulldown::is_part_of_menubar() { return part_of_menubar; }

// Enter, Esc and the release of the button hide the menu before returning. Under a menu bar a hot
// key, Left, Right and ON_BAR return with it still shown, leaving hide to the caller.
int pulldown::trackmenu()
{
    int cur = 0;
    int mouse_took = 0;   // the mouse moved the highlight since the last key
    display();
    options[0].display(hfg, hbg, 1);

    auto any_selectable = [this] {
        for (int i = 0; i < count; ++i)
            if (options[i].is_selectable())
                return true;
        return false;
    };
    auto step = [&](int dir) {
        // Without a selectable option the loop below would never end.
        if (!any_selectable())
            return;
        options[cur].display(fg, bg, 0);
        do {
            // Adding count keeps the remainder from going negative: one step up from 0 in a menu
            // of 5 gives 4.
            cur = (cur + dir + count) % count;
        } while (!options[cur].is_selectable());
        options[cur].display(hfg, hbg, 1);
        mouse_took = 0;
    };

    for (;;) {
        pass_pause();
        if (altkey())
            return CANCELLED;

        if (kbhit()) {
            const int c = getch();
            if (c == 13) {
                hide();
                return options[cur].get_r_value();
            }
            if (c == 27) {
                hide();
                return CANCELLED;
            }
            if (c != 0) {
                const char key = upper(static_cast<char>(c));
                int k = 0;
                // The lowest index wins when two options share a letter.
                while (k < MAX_OPTIONS && hotkeys[k] != key)
                    ++k;
                flushkeys();
                if (k == MAX_OPTIONS) {
                    mouse_took = 0;
                    continue;
                }
                if (!part_of_menubar)
                    hide();
                return options[k].is_selectable() ? options[k].get_r_value() : CANCELLED;
            }
            // An extended key arrives as 0 followed by its scan code: 72 is Up, 80 is Down.
            switch (getch()) {
            case 72: step(-1); break;
            case 80: step(+1); break;
            case LEFT: if (part_of_menubar) return LEFT; break;
            case RIGHT: if (part_of_menubar) return RIGHT; break;
            default: break;
            }
        }

        if (!the_mouse.LBP())
            continue;

        while (the_mouse.LBP()) {
            pass_pause();
            if (part_of_menubar && _MY <= 12)
                return ON_BAR;
            for (int di = 0; di < count; ++di) {
                option& o = options[di];
                if (!o.hit())
                    continue;
                if (!o.is_highlighted() && o.is_selectable()) {
                    // The highlight left by the keyboard must be removed here. Once the mouse has
                    // taken over, the option it left was already drawn plain on the way out.
                    if (!mouse_took)
                        options[cur].display(fg, bg, 0);
                    o.display(hfg, hbg, 1);
                    cur = di;
                    mouse_took = 1;
                }
                // Ends on release or on leaving the option. The hit test below tells them apart:
                // still on it means released there, which is a choice; otherwise the drag goes on.
                while (the_mouse.LBP() && o.hit())
                    pass_pause();
                o.display(fg, bg, 0);
                if (o.hit()) {
                    hide();
                    return o.is_selectable() ? o.get_r_value() : CANCELLED;
                }
            }
        }
        // Reached when the button came up without a choice, for instance outside the menu.
        hide();
        return CANCELLED;
    }
}
