// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/e2e.h"
#include "tests/support/framebuffer.h"
#include "tests/support/golden.h"
#include "tests/support/time_limit.h"

#include "platform/display.h"

#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {
namespace fs = std::filesystem;

namespace {

// mkdtemp overwrites the six X's in place, so the returned string names a directory of its own for
// each call. The error from create_directories is ignored because a missing base makes mkdtemp
// fail as well. That failure is recorded without stopping the test and the shared base is
// returned; in a running test the recorded failure also keeps ~Session from deleting that base.
std::string fresh_directory() {
    const fs::path base = fs::current_path() / "e2e-runs";
    std::error_code ec;
    fs::create_directories(base, ec);
    std::string templ = (base / "run-XXXXXX").string();
    if (!mkdtemp(templ.data())) {
        ADD_FAILURE() << "cannot make a working directory under " << base;
        return base.string();
    }
    return templ;
}

::testing::AssertionResult compare_rgb(const std::string& what_a, const Picture& a,
                                       const std::string& what_b, const Picture& b) {
    // The sizes must agree first, because the loop uses one index for both pixel buffers.
    if (a.width() != b.width() || a.height() != b.height())
        return ::testing::AssertionFailure()
               << what_a << " is " << a.width() << "x" << a.height() << ", " << what_b << " is "
               << b.width() << "x" << b.height();
    long differing = 0;
    int fx = -1, fy = -1;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            // Three bytes per pixel, row by row: in a picture 640 wide, x = 2, y = 1 gives (640 +
            // 2) * 3 = 1926.
            const size_t i = (static_cast<size_t>(y) * a.width() + x) * 3;
            if (a.rgb()[i] != b.rgb()[i] || a.rgb()[i + 1] != b.rgb()[i + 1] ||
                a.rgb()[i + 2] != b.rgb()[i + 2]) {
                if (differing++ == 0) {
                    fx = x;
                    fy = y;
                }
            }
        }
    if (differing == 0)
        return ::testing::AssertionSuccess();
    // The test above is on exact RGB, while at() reports palette indices here, with 255 for a
    // colour outside the palette.
    return ::testing::AssertionFailure()
           << what_a << " and " << what_b << " differ in " << differing
           << " pixels, first at (" << fx << ", " << fy << "): colour " << a.at(fx, fy)
           << " against " << b.at(fx, fy);
}

} // namespace

// Keeps the order and any repeats of the commands; an entry in skip drops only texts equal to it
// in full, not those that merely begin with it.
std::vector<std::string> Outcome::texts(const std::vector<std::string>& skip) const {
    std::vector<std::string> out;
    for (const auto& c : commands) {
        bool drop = false;
        for (const auto& s : skip)
            drop |= c.text == s;
        if (!drop)
            out.push_back(c.text);
    }
    return out;
}

int Outcome::count(const std::string& text) const {
    int n = 0;
    for (const auto& c : commands)
        n += c.text == text;
    return n;
}

// The search includes index from, so pass the previous result plus one to find the next
// occurrence. A from past the end gives -1.
int Outcome::find(const std::string& text, size_t from) const {
    for (size_t i = from; i < commands.size(); ++i)
        if (commands[i].text == text)
            return static_cast<int>(i);
    return -1;
}

Session::Session(const std::string& sim_options)
    : supply_(test_support::sim_options(sim_options)), dir_(fresh_directory()) {}

Session::~Session() {
    // The test info is null when no test is running, and the directory is then removed as after a
    // pass. Only failures recorded before this point keep the files.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const bool failed = info && info->result() && info->result()->Failed();
    if (failed) {
        std::fprintf(stderr, "e2e: the run's files are kept in %s\n", dir_.c_str());
        return;
    }
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

Outcome Session::run(const Scenario& s) {
    test_support::RunOptions o;
    o.args = {"--com1", supply_.path(), "--display=" + std::string(s.headless ? "headless" : "window")};
    if (!s.script.empty()) {
        const std::string script_path = path("scenario.script");
        // The temporary stream closes at the end of this statement, so the script is completely
        // written before the program starts.
        std::ofstream(script_path) << s.script;
        o.args.push_back("--script");
        o.args.push_back(script_path);
    }
    o.args.insert(o.args.end(), s.args.begin(), s.args.end());
    o.input = s.input;
    o.env = s.env;
    if (!s.headless) {
        // The window's system libraries (D-Bus under SDL) keep allocations to the end of the
        // process; they are not the program's leaks.
        const std::string supp = path("lsan-system.supp");
        std::ofstream(supp) << "leak:libdbus-1.so\n";
        const char* lsan = std::getenv("LSAN_OPTIONS");
        // Options already in the environment are kept and joined with a colon: "verbosity=1"
        // becomes "verbosity=1:suppressions=" and the path.
        o.env.emplace_back("LSAN_OPTIONS", (lsan && *lsan ? std::string(lsan) + ":" : std::string()) +
                                               "suppressions=" + supp);
    }
    o.unset_env = s.unset_env;
    o.timeout_s = s.timeout_s;
    o.cwd = dir_;

    // A session can run several scenarios on one supply, so the log is emptied to leave only this
    // run's commands in the outcome.
    supply_.clear_log();
    // The scenario's during callback needs its own thread because run_zulan holds this one until
    // the program has ended or timed out. It starts before the program does, so it must itself
    // wait for whatever it depends on, for example with wait_for_file.
    std::thread helper;
    if (s.during)
        helper = std::thread([this, &s] { s.during(*this); });
    Outcome out;
    out.result = test_support::run_zulan(o);
    // The helper refers to s and this session, so it must finish before run returns; joining here
    // also puts its effects on the supply ahead of the copy of the log.
    if (helper.joinable())
        helper.join();
    supply_.wait_quiet();
    out.commands = supply_.commands();
    if (out.result.timed_out)
        ADD_FAILURE() << "zulan did not end within " << test_support::limit(s.timeout_s)
                      << " s; stderr:\n"
                      << out.result.err;
    return out;
}

// Polls every 10 ms and tests only that the name exists, so the file may still be being written
// when this returns true. A zero timeout returns false without looking.
bool Session::wait_for_file(const std::string& name, double timeout_s) const {
    const auto end =
        std::chrono::steady_clock::now() + test_support::limit(std::chrono::duration<double>(timeout_s));
    while (std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        if (fs::exists(path(name), ec))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void Session::panel(const std::string& command_line) {
    // The lock lasts to the end of the function, so the command runs entirely under it.
    auto lock = supply_.sim().lock();
    supply_.sim().supply().command(command_line, 0);
}

bool Picture::load(const std::string& path) {
    if (!fb::read_png(path, w_, h_, rgb_))
        return false;
    uint8_t pal[16][3];
    for (int c = 0; c < 16; ++c)
        display::palette_rgb(c, pal[c]);
    // Each pixel starts as 255 and keeps that value if its RGB equals none of the 16 palette
    // entries exactly.
    px_.assign(static_cast<size_t>(w_) * h_, 255);
    for (size_t i = 0; i < px_.size(); ++i)
        for (int c = 0; c < 16; ++c)
            if (rgb_[i * 3] == pal[c][0] && rgb_[i * 3 + 1] == pal[c][1] &&
                rgb_[i * 3 + 2] == pal[c][2]) {
                px_[i] = static_cast<uint8_t>(c);
                break;
            }
    return true;
}

// Returns 255 outside the picture as well as for a colour not in the palette, so callers may pass
// coordinates beyond the edges.
int Picture::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= w_ || y >= h_)
        return 255;
    return px_[static_cast<size_t>(y) * w_ + x];
}

// Both corners are included: x0 = 0 and x1 = 9 cover ten columns. Corners given in reverse order
// count nothing.
int Picture::count(int colour, int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            n += at(x, y) == colour;
    return n;
}

::testing::AssertionResult matches_golden(const std::string& snapshot, const std::string& golden) {
    return test_support::matches_golden_file(snapshot, golden);
}

::testing::AssertionResult same_picture(const std::string& a, const std::string& b) {
    Picture pa, pb;
    if (!pa.load(a))
        return ::testing::AssertionFailure() << "no snapshot " << a;
    if (!pb.load(b))
        return ::testing::AssertionFailure() << "no snapshot " << b;
    return compare_rgb(a, pa, b, pb);
}

::testing::AssertionResult same_area(const std::string& a, const std::string& b, int x0, int y0,
                                     int x1, int y1) {
    Picture pa, pb;
    if (!pa.load(a))
        return ::testing::AssertionFailure() << "no snapshot " << a;
    if (!pb.load(b))
        return ::testing::AssertionFailure() << "no snapshot " << b;
    // Unlike same_picture, this compares palette indices and does not require equal sizes; a point
    // outside both pictures reads 255 in each and counts as equal.
    long differing = 0;
    int fx = -1, fy = -1;
    // The && leaves differing alone for equal pixels, and the postfix increment lets only the
    // first difference set fx and fy.
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            if (pa.at(x, y) != pb.at(x, y) && differing++ == 0) {
                fx = x;
                fy = y;
            }
    if (differing == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << a << " and " << b << " differ in " << differing << " pixels of (" << x0 << ", "
           << y0 << ")-(" << x1 << ", " << y1 << "), first at (" << fx << ", " << fy
           << "): colour " << pa.at(fx, fy) << " against " << pb.at(fx, fy);
}

} // namespace e2e
