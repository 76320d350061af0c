// SPDX-License-Identifier: GPL-3.0-or-later
// The supply side of the reply fuzzer: a script of bytes, taken from the fuzz input, that
// the fake serial device hands to the receive handler (com_int) in chunks, at the points
// where the platform's device delivers them: the looks at the line (the echo wait, the
// drain's look for a first line and its wait for the rest of one) and the commands' fixed
// delays (what arrives during one is what the look after it takes). Time is virtual, so the
// commands' 20-200 ms waits cost nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fake_supply {

// Starts a new script (the bytes stay owned by the caller until the next load).
void load(const uint8_t* data, size_t size);
// Takes the next script byte for the caller's own use (the harness's command choice).
bool take(uint8_t& byte);

// Every byte the ring accepted since load, in order (bytes dropped on a full ring are not
// in it), and the complete lines of that stream: each CR-ended run, without its CR, cut at
// its first NUL as a C string would be.
const std::string& accepted();
const std::vector<std::string>& complete_lines();
// Every byte the program wrote to the device since load.
const std::string& written();
// Virtual milliseconds since load.
unsigned long long now_ms();

} // namespace fake_supply
