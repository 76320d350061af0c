// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/front/dynlib.h"

#include <dlfcn.h>

namespace dynlib {

namespace {

// The Debian package of each library a front end loads: the package Recommends them, so a
// machine may lack one, and the message says what to install.
const char* package_of(const std::string& soname) {
    static const struct {
        const char* soname;
        const char* package;
    } packages[] = {
        {"libmicrohttpd.so.12", "libmicrohttpd12"},
        {"libmosquitto.so.1", "libmosquitto1"},
        {"libsystemd.so.0", "libsystemd0"},
        {"libcrypt.so.1", "libcrypt1"},
    };
    for (const auto& p : packages)
        if (soname == p.soname)
            return p.package;
    return nullptr;
}

} // namespace

void* open(const char* soname, std::string& why) {
    void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = dlerror();
        why = e ? e : std::string(soname) + ": cannot be loaded";
        if (const char* package = package_of(soname))
            why += std::string(" (install the package ") + package + ": apt install " + package + ")";
    }
    return h;
}

void close(void* library) { dlclose(library); }

void* symbol(void* library, const char* name) { return dlsym(library, name); }

} // namespace dynlib
