// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/front/dynlib.h"

#include <dlfcn.h>

namespace dynlib {

void* open(const char* soname, std::string& why) {
    void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = dlerror();
        why = e ? e : std::string(soname) + ": cannot be loaded";
    }
    return h;
}

void close(void* library) { dlclose(library); }

void* symbol(void* library, const char* name) { return dlsym(library, name); }

} // namespace dynlib
