// SPDX-License-Identifier: GPL-3.0-or-later
// The main module's globals for the fuzzers, which do not link app/shell.cpp.
#include "tests/support/main_module_stubs.h"
