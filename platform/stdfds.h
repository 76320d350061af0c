// SPDX-License-Identifier: GPL-3.0-or-later
// Descriptors 0, 1 and 2 made sure open before a program opens anything: a program started
// with one of them closed would otherwise get it for its serial device, socket or file, and
// its messages would go there (onto the supply's line).
#pragma once

namespace stdfds {

// Opens /dev/null on each of 0, 1 and 2 that is closed (read for 0, write for 1 and 2).
// Async-signal-safe; call it first, before anything is opened. false when /dev/null could
// not be opened: the caller should then end at once, opening nothing.
bool ensure_open();

} // namespace stdfds
