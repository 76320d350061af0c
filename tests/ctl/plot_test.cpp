// SPDX-License-Identifier: GPL-3.0-or-later
// zulctl plot: the PNG of a committed log against a committed golden, pixel for pixel; the
// SVG of the same log as well-formed XML with the same traces; logs that are no logs.
#include "tests/support/files.h"
#include "tests/support/framebuffer.h"
#include "tests/support/golden.h"
#include "tests/support/run_zulan.h"


#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace {

using test_support::TempDir;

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

// Logs made here as zulctl writes them (protocol/RECORD's header, rows and notes; log
// --append's two notes, and the line it ends when the log broke off in a row), as CSV or as
// JSON Lines from the same calls: both forms must draw one figure.
class LogMaker {
public:
    explicit LogMaker(bool json) : json_(json) {}

    LogMaker& header(const std::string& start, double set_V, double set_A) {
        if (json_)
            line(format("{\"program\":\"zulctl\",\"version\":\"1.0.0\",\"port\":\"/dev/ttyUSB0\",\"start\":\"%s\","
                        "\"voltage_set_V\":%.1f,\"current_set_A\":%.2f,\"voltage_max_V\":30.0,\"current_max_A\":3.00}",
                        start.c_str(), set_V, set_A));
        else
            for (const std::string& l : {std::string("# zulctl 1.0.0"), std::string("# port /dev/ttyUSB0"),
                                         "# start " + start, format("# set-point %.1f V %.2f A", set_V, set_A),
                                         std::string("# limits 30.0 V 3.00 A"),
                                         std::string("time_s,time_utc,voltage_V,current_A,power_W,mode,running,"
                                                     "charge_Ah,energy_Wh")})
                line(l);
        return *this;
    }
    LogMaker& row(double t, double v, double i, bool cc) {
        line(row_text(t, v, i, cc));
        return *this;
    }
    LogMaker& note(const std::string& text) {
        line(json_ ? "{\"note\":\"" + text + "\"}" : "# " + text);
        return *this;
    }
    LogMaker& appended(const std::string& start, double set_V, double set_A) {
        if (!text_.empty() && text_.back() != '\n')
            text_ += '\n';
        note("appended by zulctl 1.0.0, start " + start + ", time_s from here");
        return note(format("set-point %.1f V %.2f A", set_V, set_A));
    }
    // A row written only in part (the file copied while it was written, or the log broken
    // off there): no line end. Its line number is kept.
    LogMaker& cut(double t, double v, double i) {
        const std::string whole = row_text(t, v, i, false);
        text_ += whole.substr(0, whole.size() * 2 / 5);
        cut_lines.push_back(++lines_);
        return *this;
    }
    const std::string& text() const { return text_; }
    std::vector<long> cut_lines;

private:
    static std::string format(const char* f, ...) __attribute__((format(printf, 1, 2))) {
        char b[512];
        va_list ap;
        va_start(ap, f);
        std::vsnprintf(b, sizeof b, f, ap);
        va_end(ap);
        return b;
    }
    std::string row_text(double t, double v, double i, bool cc) const {
        const char* mode = cc ? "CC" : "CV";
        if (json_)
            return format("{\"time_s\":%.3f,\"time_utc\":\"2026-12-24T09:00:00.000Z\",\"voltage_V\":%.1f,"
                          "\"current_A\":%.2f,\"power_W\":%.3f,\"mode\":\"%s\",\"running\":false,"
                          "\"charge_Ah\":0.000000,\"energy_Wh\":0.000000}",
                          t, v, i, v * i, mode);
        return format("%.3f,2026-12-24T09:00:00.000Z,%.1f,%.2f,%.3f,%s,0,0.000000,0.000000", t, v, i, v * i, mode);
    }
    void line(const std::string& l) {
        text_ += l + "\n";
        ++lines_;
    }
    bool json_;
    std::string text_;
    long lines_ = 0;
};

// Three parts (log, then --append twice) with a set-point each, a lost device in the
// second, a row cut short before the second part and one at the end.
LogMaker appended_log(bool json) {
    LogMaker m(json);
    m.header("2026-12-24T10:00:00+01:00", 12.0, 1.50);
    for (int k = 0; k <= 120; ++k)
        m.row(0.02 + k * 0.5, 12.0, 0.40 + 0.25 * std::sin(k / 12.0), false);
    m.cut(60.52, 12.0, 0.45);
    m.appended("2026-12-24T11:15:00+01:00", 5.0, 1.00);
    for (int k = 0; k <= 80; ++k) {
        const double t = 0.02 + k * 0.5;
        if (k == 40)
            m.note("device lost at 20.000 s (/dev/ttyUSB0)").note("device back at 26.000 s");
        if (k >= 40 && k < 52)
            continue;
        if (t < 15)
            m.row(t, 3.2 + 0.1 * t, 1.00, true);
        else
            m.row(t, 5.0, 0.80 - 0.004 * k, false);
    }
    m.appended("2026-12-24T13:40:00+01:00", 9.0, 0.50);
    for (int k = 0; k <= 60; ++k)
        m.row(0.02 + k * 0.5, 9.0, 0.45, false);
    return m.cut(30.52, 9.0, 0.45);
}

// Each reading at exactly its panel's round top: 2.0 V 1.00 A 2.000 W in C.C., then 5.0 V
// 0.40 A 2.000 W.
std::string steady_log() {
    LogMaker m(false);
    m.header("2026-12-24T10:00:00+01:00", 5.0, 1.00);
    for (int k = 0; k <= 20; ++k)
        m.row(k * 0.5, k < 10 ? 2.0 : 5.0, k < 10 ? 1.00 : 0.40, k < 10);
    return m.text();
}

// 200,000 readings 50 ms apart: a voltage about 5 V with one reading of 20 V, C.C. over
// three spans (one of them a single reading), a silence, and a device that comes and goes
// eleven times within one pixel column.
std::string dense_log() {
    LogMaker m(false);
    m.header("2026-12-24T10:00:00+01:00", 5.5, 1.00);
    for (int k = 0; k < 200000; ++k) {
        const double t = k * 0.05;
        if (k == 80000)
            m.note("no answer since 4000.000 s");
        if (k > 80000 && k < 84000)
            continue;
        if (k == 84000)
            m.note("answers again at 4200.000 s");
        if (k >= 170000 && k <= 170100 && k % 10 == 0)
            m.note(k % 20 ? "device back at 8500.000 s" : "device lost at 8500.000 s (/dev/ttyUSB0)");
        const bool cc = (k >= 20000 && k < 40000) || k == 62000 || (k >= 100000 && k < 150000);
        const double v = k == 123457 ? 20.0 : 5.0 + 0.1 * (k * 7919 % 11) - 0.5;
        m.row(t, v, cc ? 1.00 : 0.80 + 0.01 * (k % 7), cc);
    }
    return m.text();
}

// Twelve parts, each with a set-point of its own: more changes than the title holds.
std::string many_parts_log() {
    LogMaker m(false);
    m.header("2026-12-24T10:00:00+01:00", 1.0, 0.10);
    for (int part = 0; part < 12; ++part) {
        if (part) {
            char start[40];
            std::snprintf(start, sizeof start, "2026-12-24T%02d:%02d:00+01:00", 10 + part / 2, part % 2 * 30);
            m.appended(start, 1.0 + part, 0.10 * (part + 1));
        }
        for (int k = 0; k < 10; ++k)
            m.row(0.02 + k, 1.0 + part, 0.05 * (part + 1), false);
    }
    return m.text();
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

// Each figure as PNG against its golden and as SVG: what the reader must see in the pixels
// (every trace inside its panel and below its top line), and what shows the faults in the
// SVG's elements (a shade a span, not a reading; the marks of appended parts; the runs of
// each trace between gaps).
TEST(ZulctlPlot, FiguresMatchTheirGoldensAndTheirSvgHoldsWhatTheyShow) {
    TempDir dir;
    const LogMaker appended_csv = appended_log(false), appended_json = appended_log(true);
    const auto cut_notes = [](const LogMaker& m) {
        return std::vector<std::string>{
            "line " + std::to_string(m.cut_lines[0]) +
                " is cut short (the log broke off there and was appended to): left out",
            "line " + std::to_string(m.cut_lines[1]) + " is cut short (the log was still being written?): left out"};
    };
    struct Case {
        std::string name;     // and its golden, tests/ctl/golden/NAME.png
        std::string log;      // "": the committed fixture
        bool on_stdin;        // given as /dev/stdin: a pipe, read once
        std::vector<std::string> notes;   // the lines on stderr after "zulctl: LOG: "
        int shades;           // C.C. rectangles
        int runs;             // polylines and points of each trace
        int marks;            // lines where an appended part begins
        std::vector<std::string> texts;   // in the SVG's text
        size_t svg_at_most;   // bytes
    };
    const std::vector<Case> cases = {
        {"plot_log", "", false, {}, 1, 2, 0, {"set-point 12.0 V 1.50 A  limits 30.0 V 3.00 A  161 readings"}, 40000},
        {"plot_steady", steady_log(), false, {}, 1, 1, 0, {">6<", ">1.5<", ">2.5<"}, 40000},
        {"plot_appended", appended_csv.text(), false, cut_notes(appended_csv), 1, 4, 2,
         {"+ 2 appended", "set-point 12.0 V 1.50 A, 5.0 V 1.00 A from 60.0 s, 9.0 V 0.50 A from 100.1 s",
          ">11:15:00<", ">13:40:00<", "time (s), each appended part after the one before"}, 40000},
        {"plot_appended", appended_json.text(), false, cut_notes(appended_json), 1, 4, 2, {"+ 2 appended"}, 40000},
        {"plot_appended", appended_json.text(), true, cut_notes(appended_json), 1, 4, 2, {"+ 2 appended"}, 40000},
        {"plot_dense", dense_log(), false, {}, 3, 2, 0, {"196001 readings", "time (min)"}, 80000},
        {"plot_many_parts", many_parts_log(), false, {}, 0, 12, 11,
         {"set-point 1.0 V 0.10 A, 2.0 V 0.20 A from 9.0 s,", "+8 more  limits 30.0 V 3.00 A  120 readings"}, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (c.on_stdin ? " on standard input" : c.log.rfind('{', 0) == 0 ? " as JSON Lines" : ""));
        const std::string log = c.log.empty() ? fixture : dir / "log";
        if (!c.log.empty())
            write(log, c.log);
        std::vector<std::string> notes;
        for (const std::string& n : c.notes)
            notes.push_back("zulctl: " + (c.on_stdin ? std::string("/dev/stdin") : log) + ": " + n);
        for (const char* form : {"png", "svg"}) {
            const std::string out = dir / (c.name + "." + form);
            RunOptions o;
            o.args = {"plot", c.on_stdin ? "/dev/stdin" : log, "-o", out};
            o.input = c.on_stdin ? c.log : "";
            o.timeout_s = 60;
            const auto r = test_support::run_program(ZULCTL_BIN, o);
            ASSERT_EQ(r.exit_code, 0) << form << ": " << r.err;
            EXPECT_EQ(r.out, "");
            std::vector<std::string> said;
            for (size_t at = 0, nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1)
                said.push_back(r.err.substr(at, nl - at));
            EXPECT_EQ(said, notes) << form;
        }
        const std::string png = dir / (c.name + ".png"), svg_path = dir / (c.name + ".svg");
        EXPECT_TRUE(test_support::matches_golden_file(png, "tests/ctl/golden/" + c.name + ".png"));
        int w = 0, h = 0;
        std::vector<uint8_t> px;
        ASSERT_TRUE(fb::read_png(png, w, h, px));
        const auto at = [&](int x, int y) {
            const uint8_t* p = &px[(size_t(y) * w + x) * 3];
            return (p[0] << 16) | (p[1] << 8) | p[2];
        };
        // Every trace drawn in its panel, none on or just below the panel's top line.
        const int trace[3] = {0xC00000, 0x0000C0, 0x008000}, top[3] = {44, 214, 384};
        for (int p = 0; p < 3; ++p) {
            int inside = 0, highest = 1000;
            for (int y = top[p]; y <= top[p] + 140; ++y)
                for (int x = 80; x <= 784; ++x)
                    if (at(x, y) == trace[p]) {
                        ++inside;
                        highest = std::min(highest, y);
                    }
            EXPECT_GT(inside, 0) << "panel " << p;
            EXPECT_GE(highest, top[p] + 3) << "panel " << p << ": a reading on its top line";
        }
        const std::string svg = test_support::slurp(svg_path);
        EXPECT_EQ(std::system(("xmllint --noout " + svg_path).c_str()), 0);
        EXPECT_EQ(std::system(("rsvg-convert -o " + dir / "rendered.png " + svg_path).c_str()), 0);
        EXPECT_LE(svg.size(), c.svg_at_most);
        EXPECT_EQ(count_of(svg, "fill=\"#ffe0b0\""), c.shades);
        for (const char* colour : {"#c00000", "#0000c0", "#008000"})
            EXPECT_EQ(count_of(svg, std::string("stroke=\"") + colour + "\"") +
                          count_of(svg, std::string("width=\"3\" height=\"3\" fill=\"") + colour + "\""),
                      c.runs)
                << colour;
        EXPECT_EQ(count_of(svg, "stroke=\"#808080\""), c.marks);
        for (const std::string& t : c.texts)
            EXPECT_NE(svg.find(t), std::string::npos) << t;
        if (c.name == "plot_log") {
            // Voltage red at its 12 V plateau (y 44 + 140 - 112 at 15 V full scale) at 47 s,
            // nothing drawn across the lost device's gap (49.5 s to 60 s).
            EXPECT_EQ(at(410, 44 + 140 - 112), 0xC00000);
            for (int x = 440; x < 490; ++x)
                EXPECT_NE(at(x, 44 + 140 - 112), 0xC00000) << "a line across the gap at x " << x;
        }
        if (c.name == "plot_dense") {
            // The one reading of 20 V on a 25 V scale: y 44 + 140 - 112.
            int spike = 0;
            for (int x = 80; x <= 784; ++x)
                spike += at(x, 44 + 140 - 112) == trace[0];
            EXPECT_EQ(spike, 1) << "the spike is one column";
        }
    }
}

// Logs that zulctl log writes and --append continues, in both forms, the last row cut short
// as a copy taken while it is written has it: two parts, one mark, the row left out.
TEST(ZulctlPlot, ALogContinuedByLogAppendIsDrawnPartAfterPart) {
    TempDir dir;
    for (const char* format : {"csv", "json"}) {
        SCOPED_TRACE(format);
        const std::string log = dir / (std::string("log.") + format);
        for (const bool append : {false, true}) {
            std::vector<std::string> args = {"--simulate", "log", log, "--format", format, "--interval", "0.2",
                                             "--duration", "1"};
            if (append)
                args.push_back("--append");
            const auto r = zulctl(args);
            ASSERT_EQ(r.exit_code, 0) << r.err;
        }
        const std::string text = test_support::slurp(log);
        ASSERT_NE(text.find("appended by zulctl"), std::string::npos) << text;
        const long lines = std::count(text.begin(), text.end(), '\n');
        fs::resize_file(log, text.size() - 25);   // into the mode (CSV), the closing brace (JSON)
        const auto r = zulctl({"plot", log, "-o", dir / "plot.svg"});
        ASSERT_EQ(r.exit_code, 0) << r.err << text;
        EXPECT_EQ(r.err, "zulctl: " + log + ": line " + std::to_string(lines) +
                             " is cut short (the log was still being written?): left out\n");
        const std::string svg = test_support::slurp(dir / "plot.svg");
        EXPECT_EQ(count_of(svg, "stroke=\"#808080\""), 1) << "one mark where the appended part begins";
        EXPECT_NE(svg.find("+ 1 appended"), std::string::npos);
        EXPECT_EQ(count_of(svg, "stroke=\"#c00000\"") + count_of(svg, "height=\"3\" fill=\"#c00000\""), 2)
            << "a run each part";
    }
}

// A log as zulctl writes it now (time_utc after time_s, running after mode) is the same
// figure as the committed one in the columns it had before; a row of the wrong shape in it is
// refused.
TEST(ZulctlPlot, ALogWithWallTimeAndRunningColumnsDrawsTheSameFigure) {
    TempDir dir;
    std::ifstream in(fixture);
    std::string line, wide;
    while (std::getline(in, line)) {
        if (line == "time_s,voltage_V,current_A,power_W,mode,charge_Ah,energy_Wh") {
            wide += "time_s,time_utc,voltage_V,current_A,power_W,mode,running,charge_Ah,energy_Wh\n";
            continue;
        }
        if (line.empty() || line[0] == '#') {
            wide += line + "\n";
            continue;
        }
        const size_t first = line.find(','), mode = line.find(",C") + 3;
        wide += line.substr(0, first) + ",2026-12-24T09:00:00.000Z" + line.substr(first, mode - first) + ",0" +
                line.substr(mode) + "\n";
    }
    write(dir / "wide.csv", wide);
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
    const struct {
        const char* row;
        const char* message;
    } bad[] = {
        {"0.000,2026-12-24T09:00:00.000Z,1.0,0.10,0.100,CV,2,0.000000,0.000000\n", "running is neither 0 nor 1"},
        {"0.000,,1.0,0.10,0.100,CV,0,0.000000,0.000000\n", "not a row of readings"},
        {"0.000,1.0,0.10,0.100,CV,0.000000,0.000000\n", "not a row of readings"},
    };
    // Each followed by a good row: a last line that is no row is taken as one cut short.
    const std::string good = "1.000,2026-12-24T09:00:01.000Z,1.0,0.10,0.100,CV,0,0.000000,0.000000\n";
    for (const auto& b : bad) {
        write(dir / "bad.csv", head + b.row + good);
        const auto e = zulctl({"plot", dir / "bad.csv", "-o", dir / "bad.png"});
        EXPECT_EQ(e.exit_code, 5) << b.row;
        EXPECT_NE(e.err.find(b.message), std::string::npos) << b.row << e.err;
        EXPECT_FALSE(fs::exists(dir / "bad.png")) << b.row;
    }
}

TEST(ZulctlPlot, TheSvgIsWellFormedWithOneTraceARunAndTheHeaderEscaped) {
    TempDir dir;
    std::string csv = header;
    csv.replace(csv.find("/dev/ttyUSB0"), 12, "<a&b>");
    csv += "0.000,1.0,0.10,0.100,CV,0.000000,0.000000\n1.000,2.0,0.20,0.400,CV,0.000000,0.000000\n"
           "# device lost at 1.500 s\n# device back at 3.000 s\n"
           "3.000,2.0,0.20,0.400,CC,0.000000,0.000000\n4.000,3.0,0.30,0.900,CC,0.000000,0.000000\n";
    // The same as JSON Lines, the port's name with escapes: a control byte, U+00E9 and a
    // character beyond the first plane (a pair of surrogates), each byte of them shown as '?'.
    const std::string reading = "{\"time_s\":%s,\"voltage_V\":%s,\"current_A\":%s,\"power_W\":0.1,\"mode\":\"%s\","
                                "\"running\":false}\n";
    std::string json = "{\"program\":\"zulctl\",\"version\":\"1.0.0\",\"port\":\"<a&b>\\u0007\\u00e9\\ud83d\\ude00\","
                       "\"start\":\"2026-12-24T10:00:00+01:00\"}\n";
    const struct {
        const char *t, *v, *i, *mode;
    } readings[] = {{"0.000", "1.0", "0.10", "CV"}, {"1.000", "2.0", "0.20", "CV"},
                    {nullptr, nullptr, nullptr, nullptr},   // the note
                    {"3.000", "2.0", "0.20", "CC"}, {"4.000", "3.0", "0.30", "CC"}};
    for (const auto& r : readings) {
        char line[256];
        if (r.t)
            std::snprintf(line, sizeof line, reading.c_str(), r.t, r.v, r.i, r.mode);
        else
            std::snprintf(line, sizeof line, "{\"note\":\"device lost at 1.500 s\"}\n");
        json += line;
    }
    using Form = std::tuple<const char*, std::string, std::string>;   // file, log, the port as the SVG shows it
    for (const auto& [name, log, port] : {Form{"log.csv", csv, "port &lt;a&amp;b&gt;</text>"},
                                          Form{"log.jsonl", json, "port &lt;a&amp;b&gt;" + std::string(7, '?') + "</text>"}}) {
        SCOPED_TRACE(name);
        write(dir / name, log);
        const auto r = zulctl({"plot", dir / name, "-o", dir / "plot.SVG"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string svg = test_support::slurp(dir / "plot.SVG");
        EXPECT_EQ(std::system(("xmllint --noout " + dir / "plot.SVG").c_str()), 0) << svg;
        EXPECT_NE(svg.find(port), std::string::npos) << svg.substr(0, 1200);
        // Two runs (the gap) for each of the three quantities.
        for (const char* colour : {"#c00000", "#0000c0", "#008000"})
            EXPECT_EQ(count_of(svg, std::string("<polyline fill=\"none\" stroke=\"") + colour), 2) << colour;
        EXPECT_NE(svg.find("fill=\"#ffe0b0\""), std::string::npos) << "the C.C. stretch is shaded";
    }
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
    const std::string json_header = "{\"program\":\"zulctl\",\"version\":\"1.0.0\",\"port\":\"/dev/ttyUSB0\"}\n";
    const std::string json_row =
        "{\"time_s\":1.000,\"voltage_V\":1.0,\"current_A\":0.10,\"power_W\":0.100,\"mode\":\"CV\",\"running\":false}\n";
    const std::vector<Case> cases = {
        {header + row, {"-o", dir / "out.pdf"}, 2, "must end in .svg or .png"},
        {header + row, {}, 2, "-o FILE.svg or -o FILE.png is needed"},
        {"", {"-o", dir / "out.png"}, 5, "No such file"},
        {"time_s,voltage_V\n0,1\n", {"-o", dir / "out.png"}, 5, "line 1: not the column row"},
        {header + "0.000,1.0,abc,0.100,CV,0,0\n" + row, {"-o", dir / "out.png"}, 5, "line 7: not a row"},
        {header + "0.000,1.0,0.10,0.100,XX,0,0\n" + row, {"-o", dir / "out.svg"}, 5, "line 7: the mode"},
        // Only an appended part or the end of the file makes a line that is no row one cut short.
        {header + row + "0.500,1.0,0.1\n# device lost at 0.600 s\n" + row, {"-o", dir / "out.png"}, 5,
         "line 8: not a row"},
        {header + row + "0.500,1.0,0.1\n# appended by zulctl 1.0.0, start 2026-12-24T11:00:00+01:00, time_s from "
                        "here\n" + std::string(70000, '7') + "\n",
         {"-o", dir / "out.png"}, 5, "line 10: longer than any line of a log"},
        {header + row + "# appended by zulctl 1.0.0, start 2026-12-24T11:00:00+01:00, time_s from here\n" +
             "2.000,1.0,0.10,0.100,CV,0,0\n" + row,
         {"-o", dir / "out.png"}, 5, "line 10: the time goes back"},
        {json_header + "{\"time_s\":0.000,\"voltage_V\":1.0,\"current_A\":0.10,\"power_W\":0.100,\"mode\":\"XX\"}\n",
         {"-o", dir / "out.png"}, 5, "line 2: the mode is neither CV nor CC"},
        {json_header + "{\"time_s\":0.000,\"voltage_V\":1.0,\"current_A\":\"0.10\",\"power_W\":0.100,"
                       "\"mode\":\"CV\"}\n",
         {"-o", dir / "out.png"}, 5, "line 2: not a row of readings"},
        {json_header + json_row +
             "{\"time_s\":1.500,\"voltage_V\":1.0,\"current_A\":0.10,\"power_W\":0.100,\"mode\":\"CV\",\"running\":1}\n",
         {"-o", dir / "out.png"}, 5, "line 3: running is neither true nor false"},
        {json_header + json_row + "{\"time_s\":0.500,\"volt\n" + json_row, {"-o", dir / "out.png"}, 5,
         "line 3: not a JSON object"},
        {json_header + "{\"time_s\":2.000,\"voltage_V\":1.0,\"current_A\":0.10,\"power_W\":0.100,\"mode\":\"CV\"}\n" +
             json_row,
         {"-o", dir / "out.png"}, 5, "line 3: the time goes back"},
        {json_row + json_row, {"-o", dir / "out.png"}, 5, "line 1: not the header object of a zulctl log"},
        {header + "2.000,1.0,0.10,0.100,CV,0,0\n" + row, {"-o", dir / "out.png"}, 5, "line 8: the time goes back"},
        {"# only a header\n", {"-o", dir / "out.png"}, 5, "no column row"},
        {header + row, {"-o", dir / "no-such-dir/out.png"}, 5, "No such file"},
    };
    for (const Case& c : cases) {
        const std::string path = dir / "log.csv";
        fs::remove(path);
        if (!c.log.empty())
            write(path, c.log);
        std::vector<std::string> args = {"plot", path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = zulctl(args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.log << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.log << " -> " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        for (const char* out : {"out.png", "out.svg", "out.pdf", "out.png.part", "out.svg.part"})
            EXPECT_FALSE(fs::exists(dir / out)) << out << " after " << c.log;
    }
}

} // namespace
