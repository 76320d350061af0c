// SPDX-License-Identifier: GPL-3.0-or-later
// The raw TCP kind of line: "tcp://HOST:PORT", the raw mode of a network serial server (a
// terminal server, ser2net's raw port, socat): every byte of the connection is a byte of the
// line, in both directions. The line's speed, format and modem lines are the server's to
// set (its port must be 9600 bit/s 8N1): here they are taken and change nothing. HOST is a
// name, an IPv4 address or [an IPv6 address]. Each address of a name is tried in turn, in
// the resolver's order, until one connects (localhost is often ::1 and 127.0.0.1, and a
// server may listen on one of them); when none does, the error names each address with its
// reason. A connection the server closes, or a reset, is a lost line; a reopen connects
// again, without waiting at the look: a connection that has not been made within 3 s is
// given up for the next address, and after the last the name is looked up again. The name
// is looked up on a thread of its own: a reopen does not wait for it, and serline::cut_opens
// (the program's end) ends the first open's wait for it or for a connection.
#pragma once

#include "platform/serline.h"

#include <memory>
#include <string>

namespace tcpline {

std::unique_ptr<serline::Line> make(const std::string& where);

// Splits "tcp://HOST:PORT" into host and port (1 to 65535); false when it is not that form.
bool parse(const std::string& where, std::string& host, int& port);

} // namespace tcpline
