// The main module's globals for the fuzzers, which do not link app/shell.cpp.
#include "tests/support/main_module_stubs.h"
