// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/platform/xlook.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace xlook {

// Connects to the display named by DISPLAY, searches the window tree once, in the constructor, and
// keeps the window titled ZULAN for pixel reads and close requests. A window titled later is not
// noticed, so build a Looker after the program's window is up, and use it further only when
// ready() is true.
struct Looker::Impl {
    Display* d = nullptr;
    Window window = 0;

    // Depth first, w before its children, so a window manager's untitled frame is passed through
    // to the window inside. Returns 0 when no title matches.
    Window find(Window w) {
        char* name = nullptr;
        if (XFetchName(d, w, &name) && name) {
            const bool ours = std::strcmp(name, "ZULAN") == 0;
            XFree(name);
            if (ours)
                return w;
        }
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &n))
            return 0;
        Window found = 0;
        for (unsigned i = 0; i < n && !found; ++i)
            found = find(children[i]);
        if (children)
            XFree(children);
        return found;
    }
};

Looker::Looker() : impl_(std::make_unique<Impl>()) {
    impl_->d = XOpenDisplay(nullptr);
    if (impl_->d)
        impl_->window = impl_->find(DefaultRootWindow(impl_->d));
}

Looker::~Looker() {
    if (impl_->d)
        XCloseDisplay(impl_->d);
}

bool Looker::ready() const { return impl_->window != 0; }

unsigned long Looker::pixel(int x, int y) {
    XImage* image = XGetImage(impl_->d, impl_->window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return ~0ul;
    // Drops bits above the 24 of colour: 0xFF0000AA gives 0x0000AA, never the ~0 of failure.
    const unsigned long v = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return v;
}

void Looker::press_close() {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = impl_->window;
    e.xclient.message_type = XInternAtom(impl_->d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(impl_->d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers to the client that created the window.
    XSendEvent(impl_->d, impl_->window, False, NoEventMask, &e);
    // No reply is awaited, so without the flush the event could stay in Xlib's buffer.
    XFlush(impl_->d);
}

} // namespace xlook
