// SPDX-License-Identifier: GPL-3.0-or-later
// A library that only serve's front ends need, loaded when one first needs it (dlopen), so
// that a one-shot command of zulctl does not load it and the libraries it brings. A handle
// lives for the rest of the run.
#pragma once

#include <string>

namespace dynlib {

// The library by its soname ("libmosquitto.so.1"); nullptr with why (the loader's words, and
// the Debian package to install for the front ends' libraries) when it cannot be loaded.
void* open(const char* soname, std::string& why);
// Gives a library that turned out unusable back.
void close(void* library);
// The address of the function `name` in the library; nullptr when it has none.
void* symbol(void* library, const char* name);

// Sets f to the library's function `name` (f's type is the function's); false when it has
// none.
template <class F>
bool find(void* library, const char* name, F& f) {
    f = reinterpret_cast<F>(symbol(library, name));
    return f != nullptr;
}

} // namespace dynlib
