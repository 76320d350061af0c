// SPDX-License-Identifier: GPL-3.0-or-later
// Whole files as byte strings, for tests that compare what the program wrote.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

// The file's bytes; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes the bytes as the whole file; false when it could not be written.
inline bool spit(const std::filesystem::path& p, const std::string& bytes)
{
    std::ofstream out(p, std::ios::binary);
    out << bytes;
    out.flush();
    return bool(out);
}

// The lines of a text, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// A fresh directory for a test's files (/tmp/zulan-test-XXXXXX), removed with what is in it
// at the end.
struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/zulan-test-XXXXXX";
        const char* made = mkdtemp(t);
        path = made ? made : "";
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

} // namespace test_support
