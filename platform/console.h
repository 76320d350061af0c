// The text console of the start-up dialogue (the port question, the probe's messages):
// standard output and standard input, as the DOS console was.
#pragma once

namespace console {

// Writes text on standard output at once (no buffering left behind).
void print(const char* text);
// From now on print writes on standard error: for a program whose standard output is data.
void print_to_stderr();

// Reads one integer as scanf("%d") does. 1 when a number was read; 0 for anything else,
// including the end of input (value is then left unchanged).
int read_int(int& value);

} // namespace console
