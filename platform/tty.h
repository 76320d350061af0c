// SPDX-License-Identifier: GPL-3.0-or-later
// The tty kind of line: a serial device (or a pseudo-terminal) opened raw, locked and
// exclusive while open. line.h's Line says what each operation does; this kind adds:
// open() refuses a device another program holds, by lock or by exclusive mode ("in use by
// another program"), and a path that is no tty; the exclusive flag is cleared before every
// close, so a line that others keep open is free for the next user; a reopen takes the
// device with the same lock, the line settings it had and flushes what it picked up alone.
#pragma once

#include "platform/serline.h"

#include <memory>
#include <string>

namespace tty {

std::unique_ptr<serline::Line> make(const std::string& path);

} // namespace tty
