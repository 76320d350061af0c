// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/shown_on_failure.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <list>
#include <mutex>

#include <unistd.h>

namespace test_support {

struct StderrFile::Entry {
    std::string what;
    std::string path;    // while a StderrFile lives: its file, the text
    std::string text;    // else the text
    bool live = false;   // its program may still write: kept beyond the test's end
    size_t shown = 0;    // bytes already shown
};

namespace {

using Entry = StderrFile::Entry;

// Programs run from several threads of a test (a server beside its clients): one lock.
std::mutex lock;
std::list<std::shared_ptr<Entry>> entries;

// Beyond this, only the end is shown (a sanitizer's report is at the end).
constexpr size_t most = 64 * 1024;

void show_new(Entry& e) {
    const std::string text = e.path.empty() ? e.text : slurp(e.path);
    if (text.size() <= e.shown)
        return;
    std::string part = text.substr(e.shown);
    e.shown = text.size();
    if (part.find_first_not_of(" \t\r\n") == std::string::npos)
        return;
    std::string cut;
    if (part.size() > most) {
        cut = "(" + std::to_string(part.size() - most) + " bytes before this left out)\n";
        part.erase(0, part.size() - most);
    }
    if (part.back() != '\n')
        part += '\n';
    std::fflush(stderr);
    std::printf("--- stderr of %s:\n%s%s---\n", e.what.c_str(), cut.c_str(), part.c_str());
    std::fflush(stdout);
}

class Listener : public ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult& r) override {
        if (!r.failed())
            return;
        std::lock_guard<std::mutex> g(lock);
        for (auto& e : entries)
            show_new(*e);
    }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        std::lock_guard<std::mutex> g(lock);
        const bool failed = info.result() && info.result()->Failed();
        for (auto it = entries.begin(); it != entries.end();) {
            if (failed)
                show_new(**it);
            it = (*it)->live ? std::next(it) : entries.erase(it);
        }
    }
};

// Appended to GoogleTest's listeners, after its printer, when this file is linked in.
const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new Listener);
    return true;
}();

std::shared_ptr<Entry> add_entry(const std::string& what, bool live) {
    (void)registered;
    auto e = std::make_shared<Entry>();
    e->what = what;
    e->live = live;
    std::lock_guard<std::mutex> g(lock);
    entries.push_back(e);
    return e;
}

// The program has ended: its text is final, shown at the test's end when the test failed.
void finish(const std::shared_ptr<Entry>& e) {
    std::lock_guard<std::mutex> g(lock);
    if (!e->path.empty())
        e->text = slurp(e->path);
    e->path.clear();
    e->live = false;
    if (e->text.size() <= e->shown)
        entries.remove(e);
}

} // namespace

void show_on_failure(const std::string& what, const std::string& text) {
    if (text.empty())
        return;
    const auto e = add_entry(what, false);
    std::lock_guard<std::mutex> g(lock);
    e->text = text;
}

StderrFile::StderrFile(const std::string& what) {
    std::string t = (std::filesystem::temp_directory_path() / "zulan-stderr-XXXXXX").string();
    const int fd = mkstemp(t.data());
    if (fd >= 0)
        close(fd);
    else
        ADD_FAILURE() << "no file for the stderr of " << what << " in " << t;
    entry_ = add_entry(what, true);
    std::lock_guard<std::mutex> g(lock);
    entry_->path = t;
}

StderrFile::~StderrFile() {
    const std::string path = entry_->path;
    finish(entry_);
    unlink(path.c_str());
}

const std::string& StderrFile::path() const { return entry_->path; }

std::string StderrFile::text() const { return slurp(entry_->path); }

void StderrFile::describe(const std::string& what) {
    std::lock_guard<std::mutex> g(lock);
    entry_->what = what;
}

StderrText::StderrText(const std::string& what) : entry_(add_entry(what, true)) {}

StderrText::~StderrText() { finish(entry_); }

void StderrText::add(const char* bytes, size_t n) {
    std::lock_guard<std::mutex> g(lock);
    entry_->text.append(bytes, n);
}

std::string command_line(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

} // namespace test_support
