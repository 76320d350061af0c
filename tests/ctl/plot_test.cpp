// SPDX-License-Identifier: GPL-3.0-or-later
// zulctl plot: the PNG of a committed log against a committed golden, pixel for pixel; the
// SVG of the same log as well-formed XML with the same traces; logs that are no logs.
#include "tests/support/files.h"
#include "tests/support/framebuffer.h"
#include "tests/support/run_zulan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using test_support::RunOptions;
using test_support::RunResult;

// Runs the real zulctl binary on CSV logs and judges what it leaves behind: exit code, stderr and
// the figure file. Each test makes its own TempDir, writes or reuses a log, calls zulctl() with
// "plot" arguments, then reads the output back. PNGs are compared as decoded pixels, the SVG as
// text, and refused input by its message and by the absence of any output. The committed fixture
// and golden are found through the source directory; the other files live in the temporary
// directory, except the copy of a mismatching PNG.
const std::string source = ZULAN_SOURCE_DIR;
const std::string fixture = source + "/tests/ctl/data/plot_log.csv";

// Owns a fresh directory for one test and removes it with its contents on the way out, also when
// an ASSERT returns early.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp overwrites the X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char t[] = "/tmp/zulctl-plot-XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

RunResult zulctl(const std::vector<std::string>& args) {
    RunOptions o;
    o.args = args;
    o.timeout_s = 30;
    return test_support::run_program(ZULCTL_BIN, o);
}

// The temporary stream is closed at the end of the statement, so the text is flushed before a
// following zulctl() opens the file.
void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

const std::string header = "# zulctl 1.0.0\n# port /dev/ttyUSB0\n# start 2026-12-24T10:00:00+01:00\n"
                      "# set-point 12.0 V 1.50 A\n# limits 30.0 V 3.00 A\n"
                      "time_s,voltage_V,current_A,power_W,mode,charge_Ah,energy_Wh\n";

// The golden is compared here, not beside it in the source tree: a mismatch leaves
// plot_log-ACTUAL.png in the build tree, next to the test.
TEST(ZulctlPlot, ThePngOfALogMatchesItsGolden) {
    TempDir dir;
    const std::string png = dir / "plot.png";
    const auto r = zulctl({"plot", fixture, "-o", png});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    int w = 0, h = 0, gw = 0, gh = 0;
    std::vector<uint8_t> actual, golden;
    ASSERT_TRUE(fb::read_png(png, w, h, actual));
    const std::string golden_path = source + "/tests/ctl/golden/plot_log.png";
    const std::string actual_copy = fs::current_path() / "plot_log-ACTUAL.png";
    std::error_code ec;
    // A missing golden fails the test even though one is written, since comparing the PNG with its
    // own copy would prove nothing.
    if (!fb::read_png(golden_path, gw, gh, golden)) {
        fs::create_directories(fs::path(golden_path).parent_path(), ec);
        fs::copy_file(png, golden_path, fs::copy_options::overwrite_existing, ec);
        FAIL() << "golden " << golden_path << " was missing; written now: look at it, then commit it";
    }
    // The sizes must stop the test here, because the loop below indexes golden by the length of
    // actual.
    ASSERT_EQ(w, gw);
    ASSERT_EQ(h, gh);
    long differ = 0;
    size_t first = 0;
    // Steps through whole pixels of three bytes. differ++ is reached only for a differing pixel
    // and is 0 just once, so first keeps the earliest pixel index; with w = 800, index 1605 is
    // reported as (5, 2).
    for (size_t i = 0; i < actual.size(); i += 3)
        if (std::memcmp(&actual[i], &golden[i], 3) != 0 && differ++ == 0)
            first = i / 3;
    if (differ) {
        fs::copy_file(png, actual_copy, fs::copy_options::overwrite_existing, ec);
        FAIL() << differ << " pixels differ from " << golden_path << ", first at (" << first % size_t(w) << ", "
               << first / size_t(w) << "); actual in " << actual_copy;
    }
    // Clears a copy left by an earlier failing run, so that one lying in the build tree belongs to
    // a current mismatch.
    fs::remove(actual_copy, ec);
    // The traces are where the log puts them: voltage red at its 12 V plateau (y 44 + 140 - 112
    // at 15 V full scale) at 47 s, nothing drawn across the lost device's gap (49.5 s to 60 s).
    const auto at = [&](int x, int y) {
        const uint8_t* p = &actual[(size_t(y) * w + x) * 3];
        return (p[0] << 16) | (p[1] << 8) | p[2];
    };
    // 12 V of 15 V over a height of 140 pixels is 112, and y counts downwards, so the plateau lies
    // at y 72.
    EXPECT_EQ(at(410, 44 + 140 - 112), 0xC00000);
    for (int x = 440; x < 490; ++x)
        EXPECT_NE(at(x, 44 + 140 - 112), 0xC00000) << "a line across the gap at x " << x;
}

// A log as zulctl writes it now (time_utc after time_s, running after mode) is the same
// figure as the committed one in the columns it had before; a row of the wrong shape in it is
// refused.
TEST(ZulctlPlot, ALogWithWallTimeAndRunningColumnsDrawsTheSameFigure) {
    TempDir dir;
    std::ifstream in(fixture);
    std::string line, wide;
    while (std::getline(in, line)) {
        // getline has dropped the newline, so the column row is matched without one and written
        // back with it.
        if (line == "time_s,voltage_V,current_A,power_W,mode,charge_Ah,energy_Wh") {
            wide += "time_s,time_utc,voltage_V,current_A,power_W,mode,running,charge_Ah,energy_Wh\n";
            continue;
        }
        if (line.empty() || line[0] == '#') {
            wide += line + "\n";
            continue;
        }
        // mode ends up just past the two-letter mode, which must begin with C. For
        // "0.000,1.0,0.10,0.100,CV,..." first is 5 and ",C" is at 20, so mode is 23: the time goes
        // in at 5 and ",0" at 23.
        const size_t first = line.find(','), mode = line.find(",C") + 3;
        wide += line.substr(0, first) + ",2026-12-24T09:00:00.000Z" + line.substr(first, mode - first) + ",0" +
                line.substr(mode) + "\n";
    }
    write(dir / "wide.csv", wide);
    // The old form is drawn afresh instead of using the golden, so this test depends only on the
    // two figures being equal.
    ASSERT_EQ(zulctl({"plot", fixture, "-o", dir / "old.png"}).exit_code, 0);
    const auto r = zulctl({"plot", dir / "wide.csv", "-o", dir / "new.png"});
    ASSERT_EQ(r.exit_code, 0) << r.err << wide.substr(0, 600);
    int w = 0, h = 0, w2 = 0, h2 = 0;
    std::vector<uint8_t> old_px, new_px;
    ASSERT_TRUE(fb::read_png(dir / "old.png", w, h, old_px));
    ASSERT_TRUE(fb::read_png(dir / "new.png", w2, h2, new_px));
    EXPECT_EQ(w, w2);
    EXPECT_EQ(h, h2);
    EXPECT_TRUE(old_px == new_px) << "the figures differ";
    const std::string head = "time_s,time_utc,voltage_V,current_A,power_W,mode,running,charge_Ah,energy_Wh\n";
    // A running value out of range, an empty time_utc, and a row of the old seven columns under
    // the nine-column head.
    const struct {
        const char* row;
        const char* message;
    } bad[] = {
        {"0.000,2026-12-24T09:00:00.000Z,1.0,0.10,0.100,CV,2,0.000000,0.000000\n", "running is neither 0 nor 1"},
        {"0.000,,1.0,0.10,0.100,CV,0,0.000000,0.000000\n", "not a row of readings"},
        {"0.000,1.0,0.10,0.100,CV,0.000000,0.000000\n", "not a row of readings"},
    };
    for (const auto& b : bad) {
        write(dir / "bad.csv", head + b.row);
        const auto e = zulctl({"plot", dir / "bad.csv", "-o", dir / "bad.png"});
        EXPECT_EQ(e.exit_code, 5) << b.row;
        EXPECT_NE(e.err.find(b.message), std::string::npos) << b.row << e.err;
        EXPECT_FALSE(fs::exists(dir / "bad.png")) << b.row;
    }
}

TEST(ZulctlPlot, TheSvgIsWellFormedWithOneTraceARunAndTheHeaderEscaped) {
    TempDir dir;
    std::string log = header;
    // 12 is the length of "/dev/ttyUSB0"; the replacement holds characters that XML reserves.
    log.replace(log.find("/dev/ttyUSB0"), 12, "<a&b>");
    // Two readings on each side of the lost device, so each run has enough points for a line. The
    // second run is in CC, which gives the shading something to cover.
    log += "0.000,1.0,0.10,0.100,CV,0.000000,0.000000\n1.000,2.0,0.20,0.400,CV,0.000000,0.000000\n"
           "# device lost at 1.500 s\n# device back at 3.000 s\n"
           "3.000,2.0,0.20,0.400,CC,0.000000,0.000000\n4.000,3.0,0.30,0.900,CC,0.000000,0.000000\n";
    write(dir / "log.csv", log);
    // The upper-case ending also checks that the format is chosen regardless of case.
    const auto r = zulctl({"plot", dir / "log.csv", "-o", dir / "plot.SVG"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string svg = test_support::slurp(dir / "plot.SVG");
    // Needs xmllint on the PATH; without it the shell's exit status is not 0 and the check fails.
    EXPECT_EQ(std::system(("xmllint --noout " + dir / "plot.SVG").c_str()), 0) << svg;
    EXPECT_NE(svg.find("&lt;a&amp;b&gt;"), std::string::npos);
    // Two runs (the gap) for each of the three quantities.
    for (const char* colour : {"#c00000", "#0000c0", "#008000"}) {
        size_t n = 0;
        // ++at moves off the match just found, otherwise find would return the same place for
        // ever.
        for (size_t at = 0; (at = svg.find(std::string("<polyline fill=\"none\" stroke=\"") + colour, at)) !=
                            std::string::npos;
             ++at)
            ++n;
        EXPECT_EQ(n, 2u) << colour;
    }
    EXPECT_NE(svg.find("fill=\"#ffe0b0\""), std::string::npos) << "the C.C. stretch is shaded";
}

TEST(ZulctlPlot, WhatIsNoLogOrNoFigureIsRefusedAndWritesNothing) {
    TempDir dir;
    struct Case {
        std::string log;       // "" for no file at all
        std::vector<std::string> args;   // after "plot LOG"
        int exit_code;
        std::string message;   // a part of the one stderr line
    };
    const std::string row = "0.000,1.0,0.10,0.100,CV,0.000000,0.000000\n";
    const std::vector<Case> cases = {
        {header + row, {"-o", dir / "out.pdf"}, 2, "must end in .svg or .png"},
        {header + row, {}, 2, "-o FILE.svg or -o FILE.png is needed"},
        {"", {"-o", dir / "out.png"}, 5, "No such file"},
        {"time_s,voltage_V\n0,1\n", {"-o", dir / "out.png"}, 5, "line 1: not the column row"},
        {header + "0.000,1.0,abc,0.100,CV,0,0\n", {"-o", dir / "out.png"}, 5, "line 7: not a row"},
        {header + "0.000,1.0,0.10,0.100,XX,0,0\n", {"-o", dir / "out.svg"}, 5, "line 7: the mode"},
        {header + "2.000,1.0,0.10,0.100,CV,0,0\n" + row, {"-o", dir / "out.png"}, 5, "line 8: the time goes back"},
        {"# only a header\n", {"-o", dir / "out.png"}, 5, "no column row"},
        {header + row, {"-o", dir / "no-such-dir/out.png"}, 5, "No such file"},
    };
    for (const Case& c : cases) {
        const std::string path = dir / "log.csv";
        // The cases share one path, so the log of the case before must go or the case without a
        // file would find it.
        fs::remove(path);
        if (!c.log.empty())
            write(path, c.log);
        std::vector<std::string> args = {"plot", path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = zulctl(args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.log << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.log << " -> " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // The .part names are checked too, so a refusal may not leave a half-written figure
        // either.
        for (const char* out : {"out.png", "out.svg", "out.pdf", "out.png.part", "out.svg.part"})
            EXPECT_FALSE(fs::exists(dir / out)) << out << " after " << c.log;
    }
}

} // namespace
