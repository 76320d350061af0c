// SPDX-License-Identifier: GPL-3.0-or-later
// The test's own look at its X server, apart from the program's headers (Xlib has its own
// Screen): the program's window found by its title.
#pragma once

#include <memory>

namespace xlook {

class Looker {
public:
    Looker();
    ~Looker();
    bool ready() const;
    // The colour shown at (x, y) of the window, as 0xRRGGBB; ~0 when it cannot be read.
    unsigned long pixel(int x, int y);
    // What a window manager sends when the close button is pressed (WM_DELETE_WINDOW).
    void press_close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace xlook
