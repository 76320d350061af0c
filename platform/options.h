// The command line. It is taken before any global object is constructed (the serial port is
// opened by a global's constructor), so every platform piece can read its own options.
// Forms: "--name", "--name=value" and "--name value".
#pragma once

#include <string>
#include <vector>

namespace options {

// The arguments after the program name, as given.
const std::vector<std::string>& args();

// True when --name (or --name=...) was given.
bool flag(const char* name);

// The value of --name=value or --name value; fallback when absent.
std::string value(const char* name, const std::string& fallback = "");

// Replaces the arguments (tests, and programs that start the platform themselves).
void set(const std::vector<std::string>& arguments);

} // namespace options
