// SPDX-License-Identifier: GPL-3.0-or-later
// The benchmarks' short mode: ZULAN_BENCH_QUICK set (and not 0), as `make bench-quick` runs
// them, each runs once with fewer repeats and shorter spans: its figures are rough, but every
// one of them is printed, so that a benchmark that can no longer run is seen.
#pragma once

#include <cstdlib>
#include <cstring>

namespace bench {

inline bool quick() {
    const char* q = std::getenv("ZULAN_BENCH_QUICK");
    return q && *q && std::strcmp(q, "0") != 0;
}

// full in the benchmark's own mode, short in the short one.
template <class T>
T full_or_quick(T full, T short_) {
    return quick() ? short_ : full;
}

} // namespace bench
