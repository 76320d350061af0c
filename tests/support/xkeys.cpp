// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/xkeys.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace test_support {

namespace {

struct Connection {
    // d is null when the display cannot be opened, so callers test it before any other Xlib call.
    // The destructor closes the connection on every return path.
    explicit Connection(const std::string& display) : d(XOpenDisplay(display.c_str())) {}
    ~Connection() {
        if (d)
            XCloseDisplay(d);
    }
    Display* d;
};

} // namespace

bool set_numlock(const std::string& display, bool on) {
    Connection c(display);
    if (!c.d)
        return false;
    const unsigned mask = XkbKeysymToModifiers(c.d, XK_Num_Lock);
    // The first mask says which modifiers to change, the second their new locked state: mask locks
    // NumLock, 0 unlocks it, and other locks stay as they are.
    if (!mask || !XkbLockModifiers(c.d, XkbUseCoreKbd, mask, on ? mask : 0))
        return false;
    XSync(c.d, False);
    XkbStateRec state;
    // The state is read back, so true means the server really has NumLock as asked.
    return XkbGetState(c.d, XkbUseCoreKbd, &state) == Success &&
           ((state.locked_mods & mask) != 0) == on;
}

bool numlock_on(const std::string& display) {
    Connection c(display);
    if (!c.d)
        return false;
    const unsigned mask = XkbKeysymToModifiers(c.d, XK_Num_Lock);
    XkbStateRec state;
    // False can also mean that the state could not be read.
    return mask && XkbGetState(c.d, XkbUseCoreKbd, &state) == Success &&
           (state.locked_mods & mask) != 0;
}

bool press_keys(const std::string& display, const std::vector<std::string>& keysyms) {
    Connection c(display);
    if (!c.d)
        return false;
    int event, error, major, minor;
    if (!XTestQueryExtension(c.d, &event, &error, &major, &minor))
        return false;
    for (const std::string& name : keysyms) {
        const KeySym sym = XStringToKeysym(name.c_str());
        // The lookup gives the physical key and drops the level, so NumLock decides what a keypad
        // key types.
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(c.d, sym);
        // Keys named before an unknown one have already been pressed.
        if (!code)
            return false;
        XTestFakeKeyEvent(c.d, code, True, CurrentTime);
        XTestFakeKeyEvent(c.d, code, False, CurrentTime);
        XSync(c.d, False);
    }
    return true;
}

} // namespace test_support
