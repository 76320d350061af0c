// SPDX-License-Identifier: GPL-3.0-or-later
// What a failing test shows beside its own messages: the standard error of the programs it
// ran or started. Each text is shown once, at the test's next failure (after its message),
// or at the test's end when the test failed before the text came; a passing test shows none.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace test_support {

// The stderr of a program that ended (what: its command line).
void show_on_failure(const std::string& what, const std::string& text);

// A file for the stderr of a program the test starts itself (open it for the child's
// descriptor 2). While it lives, each failure shows what the program wrote since it was
// last shown; on destruction the rest is kept for the test's end and the file removed.
class StderrFile {
public:
    explicit StderrFile(const std::string& what);
    ~StderrFile();
    StderrFile(const StderrFile&) = delete;
    StderrFile& operator=(const StderrFile&) = delete;

    const std::string& path() const;
    std::string text() const;                 // everything written so far
    void describe(const std::string& what);   // the command line, once known

    struct Entry;

private:
    std::shared_ptr<Entry> entry_;
};

// The stderr of a running program read through a pipe (run_program's): while it lives, each
// failure shows what was added since last shown; on destruction the rest is kept for the
// test's end.
class StderrText {
public:
    explicit StderrText(const std::string& what);
    ~StderrText();
    StderrText(const StderrText&) = delete;
    StderrText& operator=(const StderrText&) = delete;

    void add(const char* bytes, size_t n);

private:
    std::shared_ptr<StderrFile::Entry> entry_;
};

// "PROGRAM ARG ..." for the headers.
std::string command_line(const std::vector<std::string>& argv);

} // namespace test_support
