// SPDX-License-Identifier: GPL-3.0-or-later
// zulctl plot: a log read (CSV or JSON Lines, its appended parts joined), one layout (the
// panels, their scales and the decimated traces) drawn twice, as SVG text and as pixels with
// the program's own 8x8 font.
#include "ctl/cmd/plot.h"

#include "ctl/cmd/commands.h"
#include "ctl/cmd/link.h"
#include "ctl/json.h"
#include "ctl/say.h"
#include "platform/font.h"
#include "platform/png.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string_view>

namespace plot {

const Rgb trace_colour[3] = {{192, 0, 0}, {0, 0, 192}, {0, 128, 0}};

namespace {

constexpr int width = 800, height = 600;
constexpr int left = 80, right = 784;   // the panels' plotting area, x
constexpr int panel_top[3] = {44, 214, 384};
constexpr int panel_height = 140;
constexpr int axis_labels_y = panel_top[2] + panel_height + 8;
constexpr size_t title_chars = (right - left) / 8;
// The top of a panel lies at least this much above its highest reading.
constexpr double headroom = 1.05;

constexpr Rgb white{255, 255, 255}, black{0, 0, 0}, grid{221, 221, 221}, part_mark{128, 128, 128};
constexpr Rgb cc_shade{255, 224, 176};
const char* const panel_name[3] = {"voltage (V)", "current (A), shaded: C.C.", "power (W)"};

// --- reading the log ------------------------------------------------------------------

// One reading on the figure's time axis: t_s is the time since the log's start, the parts
// appended later each put after the one before.
struct Row {
    double t_s, value[3];   // voltage_V, current_A, power_W
    bool constant_current;
    bool gap_before;        // a note (device lost, no answer, an appended part) came before it
    bool part_start;        // the first row of an appended part
};

struct Part {
    std::string start;      // the start its note or header names ("" when none)
    double offset_s = 0;    // where its time_s 0 lies on the figure's axis
    double last_t = 0;      // its last time_s
    long rows = 0;
};

struct Change {
    double t_s;             // on the figure's axis: its first row
    std::string set_point;  // "5.0 V 1.00 A"
};

// What a reading of the file found. Two readings of the same bytes find the same.
struct Summary {
    std::string port, start, set_point, limits;   // from the first header ("" when it names none)
    std::vector<Part> parts;
    std::vector<Change> changes;   // each set-point after the first, where it began
    std::vector<std::string> notes;
    long rows = 0, lines = 0;
    long long bytes = 0;           // read, up to the end of the last line
    double t_begin = 0, t_end = 0, highest[3] = {0, 0, 0};
};

// The lines of a file through a buffer of its own: a line is a view into it, valid until
// the next one. At most limit bytes are read (-1: to the end); with a copy given, every byte
// read is also written there.
class Lines {
public:
    Lines(FILE* f, long long limit, FILE* copy) : f_(f), limit_(limit), copy_(copy), buf_(1 << 16) {}
    // false at the end, or with error() set (errno of a failed read, or EFBIG for a line
    // longer than the buffer: no log has one).
    bool next(std::string_view& line) {
        for (;;) {
            const char* at = buf_.data() + begin_;
            if (const char* nl = static_cast<const char*>(std::memchr(at, '\n', end_ - begin_))) {
                const size_t n = static_cast<size_t>(nl - at);
                line = std::string_view(at, n);
                begin_ += n + 1;
                consumed_ += static_cast<long long>(n + 1);
                break;
            }
            if (eof_) {
                if (begin_ == end_)
                    return false;
                line = std::string_view(at, end_ - begin_);   // the last line, without '\n'
                consumed_ += static_cast<long long>(end_ - begin_);
                begin_ = end_;
                break;
            }
            if (begin_ > 0) {
                std::memmove(buf_.data(), at, end_ - begin_);
                end_ -= begin_;
                begin_ = 0;
            }
            if (end_ == buf_.size()) {
                error_ = EFBIG;
                return false;
            }
            size_t want = buf_.size() - end_;
            if (limit_ >= 0)
                want = static_cast<size_t>(std::min<long long>(static_cast<long long>(want), limit_ - read_));
            char* into = buf_.data() + end_;
            const size_t got = want ? std::fread(into, 1, want, f_) : 0;
            if (got < want && std::ferror(f_)) {
                error_ = errno ? errno : EIO;
                return false;
            }
            if (copy_ && got && std::fwrite(into, 1, got, copy_) != got) {
                error_ = errno ? errno : EIO;
                return false;
            }
            read_ += static_cast<long long>(got);
            end_ += got;
            if (got == 0)
                eof_ = true;
        }
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        return true;
    }
    int error() const { return error_; }
    long long consumed() const { return consumed_; }

private:
    FILE* f_;
    long long limit_, read_ = 0, consumed_ = 0;
    FILE* copy_;
    std::vector<char> buf_;
    size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
    int error_ = 0;
};

bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

// A number of a log: optional blanks, then what from_chars takes (no locale); finite and not
// negative. p is moved past it.
bool log_number(const char*& p, const char* end, double& v) {
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    const auto r = std::from_chars(p, end, v);
    if (r.ec != std::errc() || !std::isfinite(v) || v < 0)
        return false;
    p = r.ptr;
    return true;
}

bool whole_number(std::string_view s, double& v) {
    const char* p = s.data();
    return log_number(p, s.data() + s.size(), v) && p == s.data() + s.size();
}

std::string set_point_text(double volts, double amperes) {
    char b[64];
    std::snprintf(b, sizeof b, "%.1f V %.2f A", volts, amperes);
    return b;
}

// --- the reading itself ---

// The text after "start " in an appended part's note, "appended by zulctl 1.0.0, start
// 2026-12-24T14:05:00+01:00, time_s from here".
std::string appended_start(std::string_view note) {
    const size_t at = note.find(", start ");
    if (at == std::string_view::npos)
        return "";
    const std::string_view rest = note.substr(at + 8);
    return std::string(rest.substr(0, rest.find(',')));
}

// Reads a log a line at a time: the summary into s, each row to row (when given). A line
// that is no row is held until the next: followed by an appended part or by the end of the
// file it was a row cut short (a note, the line left out), else it is refused.
class Reader {
public:
    Reader(Summary& s, const std::function<void(const Row&)>& row) : s_(s), row_(row) {
        s_ = Summary{};
        s_.parts.emplace_back();
    }

    // One line without its end; false with why set when the file is no log.
    bool line(std::string_view l, std::string& why) {
        ++number_;
        if (l.empty())
            return true;
        if (form_ == FIRST)
            form_ = l[0] == '{' ? JSON_HEADER : CSV_HEADER;
        if (form_ == CSV_HEADER)
            return csv_header(l, why);
        if (form_ == JSON_HEADER) {
            if (!json_header(l, true))
                return bad(why, number_, "not the header object of a zulctl log ({\"program\":...})");
            form_ = JSON_ROWS;
            return true;
        }
        const long held = held_line_;
        std::string what;
        const bool taken = form_ == CSV_ROWS ? csv_line(l, what) : json_line(l, what);
        if (!refused_.empty())
            return bad(why, number_, refused_);
        if (held && held_line_ == held)   // not followed by an appended part: it was no row
            return bad(why, held, held_why_);
        if (!taken) {
            held_line_ = number_;
            held_why_ = what;
        }
        return true;
    }

    // After the last line.
    bool end(std::string& why) {
        if (form_ == FIRST || form_ == CSV_HEADER)
            return bad(why, number_, "no column row: not a zulctl log");
        if (held_line_)
            s_.notes.push_back("line " + std::to_string(held_line_) +
                               " is cut short (the log was still being written?): left out");
        s_.lines = number_;
        return true;
    }

private:
    static constexpr char columns[] = "time_s,time_utc,voltage_V,current_A,power_W,mode,running,charge_Ah,energy_Wh";
    // The columns as zulctl wrote them before the wall time and the program's state came.
    static constexpr char older_columns[] = "time_s,voltage_V,current_A,power_W,mode,charge_Ah,energy_Wh";

    static bool bad(std::string& why, long line, const std::string& what) {
        why = "line " + std::to_string(line) + ": " + what;
        return false;
    }
    static std::string_view comment(std::string_view l) { return l.substr(l.size() > 1 && l[1] == ' ' ? 2 : 1); }

    bool csv_header(std::string_view l, std::string& why) {
        if (l[0] == '#') {
            const std::string_view text = comment(l);
            for (auto [key, into] : {std::pair<std::string_view, std::string*>{"port ", &s_.port},
                                     {"start ", &s_.start}, {"set-point ", &s_.set_point}, {"limits ", &s_.limits}})
                if (starts_with(text, key))
                    *into = std::string(text.substr(key.size()));
            return true;
        }
        if (l != columns && l != older_columns)
            return bad(why, number_, "not the column row of a zulctl log (" + std::string(columns) + ")");
        wide_ = l == columns;
        form_ = CSV_ROWS;
        return true;
    }

    // A note (CSV or JSON): a gap in the traces; an appended part or a set-point begins.
    void take_note(std::string_view text) {
        gap_ = true;   // the device was lost, the supply silent, a part appended
        if (starts_with(text, "appended by "))
            begin_part(appended_start(text));
        else if (starts_with(text, "set-point "))
            set_point_next_ = std::string(text.substr(10));
        else if (starts_with(text, "start "))   // a header of a log joined on (cat a.csv b.csv)
            header_start_ = std::string(text.substr(6));
    }

    // A part begins: a line held before it was the last of the part before, cut short.
    void begin_part(std::string start) {
        if (held_line_) {
            s_.notes.push_back("line " + std::to_string(held_line_) +
                               " is cut short (the log broke off there and was appended to): left out");
            held_line_ = 0;
        }
        new_part_ = true;
        gap_ = true;
        part_start_ = std::move(start);
    }

    bool csv_line(std::string_view l, std::string& what) {
        if (l[0] == '#') {
            take_note(comment(l));
            return true;
        }
        if (l == columns || l == older_columns) {   // the column row of a log joined on
            wide_ = l == columns;
            begin_part(header_start_);
            return true;
        }
        what = "not a row of readings";
        double t = 0, v[3] = {0, 0, 0};
        const char *p = l.data(), *end = p + l.size();
        if (!log_number(p, end, t) || p == end || *p++ != ',')
            return false;
        if (wide_) {   // time_utc: the figure's time is time_s
            const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
            if (!comma || comma == p)
                return false;
            p = comma + 1;
        }
        for (double& x : v)
            if (!log_number(p, end, x) || p == end || *p++ != ',')
                return false;
        const std::string_view rest(p, static_cast<size_t>(end - p));
        const bool cc = starts_with(rest, "CC,");
        if (!cc && !starts_with(rest, "CV,")) {
            what = "the mode is neither CV nor CC";
            return false;
        }
        if (wide_ && !(rest.size() >= 5 && (rest[3] == '0' || rest[3] == '1') && rest[4] == ',')) {
            what = "running is neither 0 nor 1";
            return false;
        }
        take_row(t, v, cc);
        return true;
    }

    // The header object; first: the log's own, else one of a log joined on.
    bool json_header(std::string_view l, bool first) {
        std::string port, start;
        double set[4] = {-1, -1, -1, -1};   // voltage_set_V, current_set_A, voltage_max_V, current_max_A
        bool program = false;
        const bool object = json::flat_object(l, [&](std::string_view key, const json::Value& v) {
            static const std::string_view number_keys[4] = {"voltage_set_V", "current_set_A", "voltage_max_V",
                                                            "current_max_A"};
            if (key == "program")
                program = v.is_string;
            else if (key == "port" && v.is_string)
                port = json::unescaped(v.raw);
            else if (key == "start" && v.is_string)
                start = json::unescaped(v.raw);
            for (int k = 0; k < 4; ++k)
                if (key == number_keys[k] && !v.is_string && !whole_number(v.raw, set[k]))
                    set[k] = -1;
        });
        if (!object || !program)
            return false;
        const std::string set_point = set[0] >= 0 && set[1] >= 0 ? set_point_text(set[0], set[1]) : "";
        if (first) {
            s_.port = port;
            s_.start = start;
            s_.set_point = set_point;
            if (set[2] >= 0 && set[3] >= 0)
                s_.limits = set_point_text(set[2], set[3]);
        } else {
            begin_part(start);
            set_point_next_ = set_point;
        }
        return true;
    }

    // A line of a JSON Lines log after its header. Only a line that is no object at all may
    // be a row cut short; a whole object that is no line of a log is refused at once.
    bool json_line(std::string_view l, std::string& what) {
        enum { READING, NOTE, HEADER } kind = READING;
        std::string_view note, mode;
        bool text = false, have[4] = {false, false, false, false}, numbers = true, running = true;
        double n[4] = {0, 0, 0, 0};   // time_s, voltage_V, current_A, power_W
        const bool object = json::flat_object(l, [&](std::string_view key, const json::Value& x) {
            static const std::string_view number_keys[4] = {"time_s", "voltage_V", "current_A", "power_W"};
            if (key == "note") {
                kind = NOTE;
                note = x.raw;
                text = x.is_string;
            } else if (key == "program") {
                kind = HEADER;
            } else if (key == "mode") {
                mode = x.is_string ? x.raw : std::string_view("?");
            } else if (key == "running") {
                running = !x.is_string && (x.raw == "true" || x.raw == "false");
            }
            for (int k = 0; k < 4; ++k)
                if (key == number_keys[k]) {
                    have[k] = true;
                    numbers = numbers && !x.is_string && whole_number(x.raw, n[k]);
                }
        });
        if (!object) {
            what = "not a JSON object";
            return false;
        }
        if (kind == HEADER) {
            if (!json_header(l, false))
                refused_ = "a header object without its program";
        } else if (kind == NOTE) {
            if (text)
                take_note(json::unescaped(note));
            else
                refused_ = "a note that is no text";
        } else if (!have[0] || !have[1] || !have[2] || !have[3] || !numbers) {
            refused_ = "not a row of readings";
        } else if (mode != "CV" && mode != "CC") {
            refused_ = "the mode is neither CV nor CC";
        } else if (!running) {
            refused_ = "running is neither true nor false";
        } else {
            take_row(n[0], {n[1], n[2], n[3]}, mode == "CC");
        }
        return true;
    }

    void take_row(double t, const double (&v)[3], bool cc) {
        if (new_part_) {
            const Part& before = s_.parts.back();
            Part p;
            p.start = part_start_;
            p.offset_s = before.offset_s + (before.rows ? before.last_t : 0);
            if (before.rows)
                s_.parts.push_back(p);
            else
                s_.parts.back() = p;   // a part without rows gets no mark: the next takes its place
            new_part_ = false;
        }
        Part& part = s_.parts.back();
        if (part.rows && t < part.last_t) {
            refused_ = "the time goes back";
            return;
        }
        Row r{};
        r.t_s = part.offset_s + t;
        std::copy(v, v + 3, r.value);
        r.constant_current = cc;
        r.gap_before = gap_;
        r.part_start = part.rows == 0 && s_.parts.size() > 1;
        if (!set_point_next_.empty()) {
            if (s_.rows == 0)
                s_.set_point = set_point_next_;
            else if (set_point_next_ != set_point_now_)
                s_.changes.push_back({r.t_s, set_point_next_});
            set_point_now_ = std::move(set_point_next_);
            set_point_next_.clear();
        } else if (s_.rows == 0) {
            set_point_now_ = s_.set_point;
        }
        if (s_.rows == 0)
            s_.t_begin = r.t_s;
        s_.t_end = std::max(s_.t_end, r.t_s);
        for (int k = 0; k < 3; ++k)
            s_.highest[k] = std::max(s_.highest[k], v[k]);
        part.last_t = t;
        ++part.rows;
        ++s_.rows;
        gap_ = false;
        if (row_)
            row_(r);
    }

    Summary& s_;
    const std::function<void(const Row&)>& row_;
    enum { FIRST, CSV_HEADER, CSV_ROWS, JSON_HEADER, JSON_ROWS } form_ = FIRST;
    long number_ = 0;
    bool wide_ = false, gap_ = false, new_part_ = false;
    std::string part_start_, header_start_;   // the next part's start: its note's, or a header's
    std::string set_point_now_, set_point_next_;
    long held_line_ = 0;
    std::string held_why_, refused_;
};

// Reads f once (at most limit bytes, -1 all; a copy of what was read to copy when given).
bool scan(FILE* f, long long limit, FILE* copy, Summary& s, const std::function<void(const Row&)>& row,
          std::string& why) {
    Lines in(f, limit, copy);
    Reader reader(s, row);
    std::string_view l;
    long number = 0;
    while (in.next(l)) {
        ++number;
        if (!reader.line(l, why))
            return false;
    }
    if (in.error()) {
        why = in.error() == EFBIG ? "line " + std::to_string(number + 1) + ": longer than any line of a log"
                                  : std::string(std::strerror(in.error()));
        return false;
    }
    s.bytes = in.consumed();
    return reader.end(why);
}

// --- the layout -----------------------------------------------------------------------

// A scale from low to a round top, in at most five steps of 1, 2 or 5 times a power of ten.
struct Scale {
    double low = 0, top = 1, step = 0.2;
    int steps = 5, decimals = 1;
    double at(int k) const { return low + k * step; }
};

Scale nice_scale(double low, double high) {
    Scale s;
    s.low = low;
    double span = high - low;
    if (!(span > 0) || !std::isfinite(span))
        span = 1;
    const double raw = span / 5;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    s.step = raw <= p ? p : raw <= 2 * p ? 2 * p : raw <= 5 * p ? 5 * p : 10 * p;
    s.steps = static_cast<int>(std::clamp(std::ceil(span / s.step - 1e-9), 1.0, 5.0));
    s.top = low + s.steps * s.step;
    s.decimals = std::max(0, static_cast<int>(-std::floor(std::log10(s.step) + 1e-9)));
    return s;
}

std::string number(double v, int decimals) {
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", std::min(decimals, 9), v);
    return b;
}

std::string fit(const std::string& s, size_t n = title_chars) { return s.size() > n ? s.substr(0, n - 3) + "..." : s; }

// Where a time and a value go: columns left..right, rows of each panel from its bottom (0)
// to its top (the scale's top), clamped to the panel.
struct Axes {
    double unit = 1;        // seconds a unit of the time axis
    const char* unit_name = "s";
    Scale time, value[3];

    explicit Axes(const Summary& s) {
        // Seconds, minutes or hours, whichever keeps the labels short.
        if (s.t_end - s.t_begin > 7200 * 3)
            unit = 3600, unit_name = "h";
        else if (s.t_end - s.t_begin > 1200)
            unit = 60, unit_name = "min";
        const double low = std::floor(s.t_begin / unit);
        time = nice_scale(low, std::max(s.t_end / unit, low + 1e-3));
        for (int p = 0; p < 3; ++p)
            value[p] = nice_scale(0, s.highest[p] * headroom);
    }
    int x(double t_s) const {
        const double f = (t_s / unit - time.low) / (time.top - time.low);
        return std::isfinite(f) ? left + static_cast<int>(std::floor(std::clamp(f, 0.0, 1.0) * (right - left) + 0.5))
                                : left;
    }
    int y(int panel, double v) const {
        const double f = v / value[panel].top;
        const int bottom = panel_top[panel] + panel_height;
        return std::isfinite(f) ? bottom - static_cast<int>(std::floor(std::clamp(f, 0.0, 1.0) * panel_height + 0.5))
                                : bottom;
    }
    std::string time_text(double t_s) const {
        return number(t_s / unit, std::max(1, time.decimals)) + " " + unit_name;
    }
};

// The traces and the C.C. shade from the rows as they come: each trace keeps the first,
// lowest, highest and last point of each pixel column, so no spike between two columns is
// lost; the shade is one rectangle a span of columns with a C.C. reading.
class Traces {
public:
    Traces(const Axes& axes, Figure& f) : axes_(axes), f_(f) {}

    void add(const Row& r) {
        const int x = axes_.x(r.t_s);
        if (cc_open_)
            shade(cc_x_, r.gap_before ? cc_x_ : std::max(cc_x_, x - 1));
        cc_open_ = r.constant_current;
        cc_x_ = x;
        // A gap within one column shows nothing at this scale: the run goes on. A part
        // appended always begins a run of its own.
        const bool new_run = column_ < 0 || r.part_start || (r.gap_before && x != column_);
        for (int p = 0; p < 3; ++p) {
            Column& c = columns_[p];
            const int y = axes_.y(p, r.value[p]);
            if (new_run || x != column_) {
                flush(p);
                if (new_run)
                    f_.traces[p].emplace_back();
                c = {y, y, y, y};
            } else {
                c.lowest = std::max(c.lowest, y);   // screen y grows downwards
                c.highest = std::min(c.highest, y);
                c.last = y;
            }
        }
        column_ = x;
    }

    void finish() {
        if (cc_open_)
            shade(cc_x_, cc_x_);
        cc_open_ = false;
        for (int p = 0; p < 3; ++p)
            flush(p);
        column_ = -1;
    }

private:
    struct Column {
        int first, lowest, highest, last;
    };
    void flush(int p) {
        if (column_ < 0)
            return;
        auto& run = f_.traces[p].back();
        const Column& c = columns_[p];
        for (const int y : {c.first, c.lowest, c.highest, c.last})
            if (run.empty() || run.back() != std::make_pair(column_, y))
                run.emplace_back(column_, y);
    }
    void shade(int x0, int x1) {
        const int top = panel_top[1] + 1, bottom = panel_top[1] + panel_height - 1;
        if (shaded_ && x0 <= f_.rects.back().x1 + 1)
            f_.rects.back().x1 = std::max(f_.rects.back().x1, x1);
        else
            f_.rects.push_back({x0, top, x1, bottom, cc_shade});
        shaded_ = true;
    }

    const Axes& axes_;
    Figure& f_;
    int column_ = -1;
    Column columns_[3]{};
    bool cc_open_ = false, shaded_ = false;
    int cc_x_ = 0;
};

// The title: the log's start and port, then its set-point and each change of it with its
// time, its limits and the number of readings, on two lines or, when the changes need more,
// three (what still does not fit is counted).
std::vector<std::string> title(const Summary& s, const Axes& axes) {
    std::string first = "ZULAN log";
    if (!s.start.empty())
        first += "  start " + s.start;
    if (!s.port.empty())
        first += "  port " + s.port;
    if (s.parts.size() > 1)
        first += "  + " + std::to_string(s.parts.size() - 1) + " appended";
    std::vector<std::string> pieces;   // each ends a line or is followed by ", "
    pieces.push_back(s.set_point.empty() ? "set-point not named" : "set-point " + s.set_point);
    for (const Change& c : s.changes)
        pieces.push_back(c.set_point + " from " + axes.time_text(c.t_s));
    std::string tail;
    if (!s.limits.empty())
        tail += "  limits " + s.limits;
    tail += "  " + std::to_string(s.rows) + (s.rows == 1 ? " reading" : " readings");
    // The first n pieces (and "+K more" when n is not all), filled into lines greedily.
    const auto filled = [&](size_t n) {
        std::vector<std::string> items(pieces.begin(), pieces.begin() + static_cast<long>(n));
        if (n < pieces.size())
            items.push_back("+" + std::to_string(pieces.size() - n) + " more");
        std::vector<std::string> lines{""};
        for (size_t k = 0; k < items.size(); ++k) {
            const std::string item = items[k] + (k + 1 < items.size() ? "," : "");
            if (!lines.back().empty() && lines.back().size() + 1 + item.size() > title_chars)
                lines.push_back("");
            lines.back() += (lines.back().empty() ? "" : " ") + item;
        }
        if (lines.back().size() + tail.size() <= title_chars)
            lines.back() += tail;
        else
            lines.push_back(tail.substr(2));
        return lines;
    };
    // No more pieces are tried than two lines can hold.
    size_t n = std::min(pieces.size(), title_chars * 2 / 8);
    std::vector<std::string> lines = filled(n);
    while (lines.size() > 2 && n > 1)
        lines = filled(--n);
    lines.resize(std::min<size_t>(lines.size(), 2));
    lines.insert(lines.begin(), first);
    for (std::string& l : lines)
        l = fit(l);
    return lines;
}

// The marks where an appended part begins: a line down through the panels and the gaps
// between them, and the part's clock time ("14:05:00", else its number) in the gap below the
// voltage panel, where it hides no reading; a label that would cover the one before is left
// out.
void part_marks(const Summary& s, const Axes& axes, Figure& f) {
    int last_label_end = 0;
    for (size_t k = 1; k < s.parts.size(); ++k) {
        const Part& part = s.parts[k];
        const int x = axes.x(part.offset_s);
        f.under.push_back({x, panel_top[0] + 1, x, panel_top[2] + panel_height - 1, part_mark});
        std::string label = "#" + std::to_string(k + 1);
        // ISO 8601: 2026-12-24T14:05:00+01:00
        if (part.start.size() >= 19 && part.start[10] == 'T' && part.start[13] == ':' && part.start[16] == ':')
            label = part.start.substr(11, 8);
        const int w = 8 * static_cast<int>(label.size());
        int lx = x + 3;
        if (lx + w > width - 4)
            lx = x - 2 - w;
        if (lx < last_label_end + 8)
            continue;
        f.texts.push_back({lx, panel_top[0] + panel_height + 5, label});
        last_label_end = lx + w;
    }
}

void decorate(const Summary& s, const Axes& axes, Figure& f) {
    const std::vector<std::string> lines = title(s, axes);
    const int spacing = lines.size() > 2 ? 13 : 14, first_y = lines.size() > 2 ? 4 : 8;
    for (size_t k = 0; k < lines.size(); ++k)
        f.texts.push_back({left, first_y + spacing * static_cast<int>(k), lines[k]});
    const Scale& ts = axes.time;
    for (int p = 0; p < 3; ++p) {
        const int top = panel_top[p], bottom = top + panel_height;
        const Scale& ys = axes.value[p];
        for (int k = 0; k <= ys.steps; ++k) {
            const int y = axes.y(p, ys.at(k));
            if (k > 0 && k < ys.steps)
                f.under.push_back({left + 1, y, right - 1, y, grid});
            const std::string label = number(ys.at(k), ys.decimals);
            f.texts.push_back({left - 6 - 8 * static_cast<int>(label.size()), y - 4, label});
        }
        for (int k = 1; k < ts.steps; ++k) {
            const int x = axes.x(ts.at(k) * axes.unit);
            f.under.push_back({x, top + 1, x, bottom - 1, grid});
        }
        f.frames.push_back({left, top, right, top, black});
        f.frames.push_back({left, bottom, right, bottom, black});
        f.frames.push_back({left, top, left, bottom, black});
        f.frames.push_back({right, top, right, bottom, black});
        f.texts.push_back({left + 6, top + 5, panel_name[p]});
    }
    for (int k = 0; k <= ts.steps; ++k) {
        const std::string label = number(ts.at(k), ts.decimals);
        const int x = axes.x(ts.at(k) * axes.unit);
        f.frames.push_back({x, panel_top[2] + panel_height, x, panel_top[2] + panel_height + 3, black});
        f.texts.push_back({x - 4 * static_cast<int>(label.size()), axis_labels_y, label});
    }
    part_marks(s, axes, f);
    std::string axis = std::string("time (") + axes.unit_name + ")";
    if (s.parts.size() > 1)
        axis += ", each appended part after the one before";
    f.texts.push_back({(left + right) / 2 - 4 * static_cast<int>(axis.size()), axis_labels_y + 16, axis});
    if (s.rows == 0)
        f.texts.push_back({(left + right) / 2 - 44, panel_top[1] + panel_height / 2 - 4, "no readings"});
}

std::string xml_escaped(const std::string& s) {
    std::string o;
    for (const char c : s) {
        switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        default:
            // The 8x8 font has printable ASCII only; the SVG shows what the PNG shows.
            o += (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) ? '?' : c;
        }
    }
    return o;
}

std::string hex(Rgb c) {
    char b[8];
    std::snprintf(b, sizeof b, "#%02x%02x%02x", c.r, c.g, c.b);
    return b;
}

struct Canvas {
    int w, h;
    std::vector<unsigned char>& rgb;
    void put(int x, int y, Rgb c) {
        if (x < 0 || y < 0 || x >= w || y >= h)
            return;
        unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
        p[0] = c.r, p[1] = c.g, p[2] = c.b;
    }
    void fill(const Rect& r) {
        for (int y = r.y0; y <= r.y1; ++y)
            for (int x = r.x0; x <= r.x1; ++x)
                put(x, y, r.colour);
    }
    void line(int x0, int y0, int x1, int y1, Rgb c) {
        const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
        const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
        for (int err = dx + dy;;) {
            put(x0, y0, c);
            if (x0 == x1 && y0 == y1)
                break;
            const int e2 = 2 * err;
            if (e2 >= dy)
                err += dy, x0 += sx;
            if (e2 <= dx)
                err += dx, y0 += sy;
        }
    }
    void text(int x, int y, const std::string& s, Rgb c) {
        for (size_t i = 0; i < s.size(); ++i) {
            const uint8_t* g = font::glyph(static_cast<unsigned char>(s[i]));
            for (int row = 0; row < 8; ++row)
                for (int col = 0; col < 8; ++col)
                    if (g[row] & (0x80 >> col))
                        put(x + static_cast<int>(i) * 8 + col, y + row, c);
        }
    }
};

// A file opened for both readings: a regular file is read again from its start, anything
// else (a pipe, a FIFO) copied aside as it is read the first time.
struct Source {
    FILE* file = nullptr;
    FILE* copy = nullptr;
    ~Source() {
        if (file)
            std::fclose(file);
        if (copy)
            std::fclose(copy);
    }
};

} // namespace

bool figure(const std::string& path, Figure& f, std::vector<std::string>& notes, std::string& why) {
    f = Figure{};
    f.width = width;
    f.height = height;
    Source src;
    errno = 0;
    src.file = std::fopen(path.c_str(), "rb");
    if (!src.file) {
        why = std::strerror(errno ? errno : ENOENT);
        return false;
    }
    // A pipe (<(zcat log.gz)) is read twice from a copy.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) && !(src.copy = std::tmpfile())) {
        why = std::string("no temporary file for a copy: ") + std::strerror(errno ? errno : EIO);
        return false;
    }
    Summary s, again;
    if (!scan(src.file, -1, src.copy, s, {}, why))
        return false;
    const Axes axes(s);
    for (int p = 0; p < 3; ++p)
        f.rects.push_back({left, panel_top[p], right, panel_top[p] + panel_height, white});
    Traces traces(axes, f);
    FILE* second = src.copy ? src.copy : src.file;
    // A log still being written is drawn as far as it was read the first time.
    if (std::fseek(second, 0, SEEK_SET) != 0) {
        why = std::strerror(errno);
        return false;
    }
    std::clearerr(second);
    if (!scan(second, s.bytes, nullptr, again, [&](const Row& r) { traces.add(r); }, why))
        return false;
    if (again.rows != s.rows || again.lines != s.lines) {
        why = "the file changed while it was read; try again";
        return false;
    }
    traces.finish();
    decorate(s, axes, f);
    notes = s.notes;
    return true;
}

std::string svg(const Figure& f) {
    std::string o;
    char b[256];
    std::snprintf(b, sizeof b,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\">\n"
                  "<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n",
                  f.width, f.height, f.width, f.height, f.width, f.height);
    o += b;
    const auto put_rect = [&](const Rect& r) {
        std::snprintf(b, sizeof b, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n", r.x0, r.y0,
                      r.x1 - r.x0 + 1, r.y1 - r.y0 + 1, hex(r.colour).c_str());
        o += b;
    };
    // Lines on pixel centres, as the PNG draws them.
    const auto put_line = [&](const Segment& s) {
        std::snprintf(b, sizeof b,
                      "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"1\"/>\n",
                      s.x0 + 0.5, s.y0 + 0.5, s.x1 + 0.5, s.y1 + 0.5, hex(s.colour).c_str());
        o += b;
    };
    for (const Rect& r : f.rects)
        put_rect(r);
    for (const Segment& s : f.under)
        put_line(s);
    for (const Segment& s : f.frames)
        put_line(s);
    for (int p = 0; p < 3; ++p)
        for (const auto& run : f.traces[p]) {
            if (run.size() == 1) {
                put_rect({run[0].first - 1, run[0].second - 1, run[0].first + 1, run[0].second + 1, trace_colour[p]});
                continue;
            }
            o += "<polyline fill=\"none\" stroke=\"" + hex(trace_colour[p]) + "\" stroke-width=\"1\" points=\"";
            for (size_t i = 0; i < run.size(); ++i) {
                std::snprintf(b, sizeof b, "%s%.1f,%.1f", i ? " " : "", run[i].first + 0.5, run[i].second + 0.5);
                o += b;
            }
            o += "\"/>\n";
        }
    for (const Text& t : f.texts) {
        std::snprintf(b, sizeof b,
                      "<text xml:space=\"preserve\" x=\"%d\" y=\"%d\" font-family=\"monospace\" font-size=\"10\" textLength=\"%d\">",
                      t.x, t.y + 7, 8 * static_cast<int>(t.s.size()));
        o += b + xml_escaped(t.s) + "</text>\n";
    }
    o += "</svg>\n";
    return o;
}

void raster(const Figure& f, std::vector<unsigned char>& rgb) {
    rgb.assign(static_cast<size_t>(f.width) * f.height * 3, 255);
    Canvas c{f.width, f.height, rgb};
    for (const Rect& r : f.rects)
        c.fill(r);
    for (const Segment& s : f.under)
        c.line(s.x0, s.y0, s.x1, s.y1, s.colour);
    for (const Segment& s : f.frames)
        c.line(s.x0, s.y0, s.x1, s.y1, s.colour);
    for (int p = 0; p < 3; ++p)
        for (const auto& run : f.traces[p]) {
            if (run.size() == 1)
                c.fill({run[0].first - 1, run[0].second - 1, run[0].first + 1, run[0].second + 1, trace_colour[p]});
            for (size_t i = 1; i < run.size(); ++i)
                c.line(run[i - 1].first, run[i - 1].second, run[i].first, run[i].second, trace_colour[p]);
        }
    for (const Text& t : f.texts)
        c.text(t.x, t.y, t.s, black);
}

} // namespace plot

namespace {

bool ends_with(std::string s, const char* tail) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t n = std::strlen(tail);
    return s.size() > n && s.compare(s.size() - n, n, tail) == 0;
}

// Written beside the target and renamed over it: a failed write leaves no half figure.
bool write_file(const std::string& path, const std::string& data) {
    const std::string temp = path + ".part";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    if (std::fclose(f) != 0 || !ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        std::remove(temp.c_str());
        errno = e;
        return false;
    }
    return true;
}

bool write_png(const std::string& path, int w, int h, const std::vector<unsigned char>& rgb) {
    return png_file::write_rgb(path, w, h, [&](int y, uint8_t* out) {
        std::memcpy(out, &rgb[static_cast<size_t>(y) * w * 3], static_cast<size_t>(w) * 3);
    });
}

} // namespace

int cmd_plot(const Args& a) {
    if (a.output.empty())
        return usage_error("plot: -o FILE.svg or -o FILE.png is needed");
    const bool as_svg = ends_with(a.output, ".svg");
    if (!as_svg && !ends_with(a.output, ".png"))
        return usage_error("-o " + a.output + ": the name must end in .svg or .png");
    const std::string& input = a.words[0];
    plot::Figure f;
    std::vector<std::string> notes;
    std::string why;
    if (!plot::figure(input, f, notes, why))
        return fail(EXIT_OPEN, input + ": " + why);
    for (const std::string& n : notes)
        note(input + ": " + n);
    bool ok;
    if (as_svg) {
        ok = write_file(a.output, plot::svg(f));
    } else {
        std::vector<unsigned char> rgb;
        plot::raster(f, rgb);
        ok = write_png(a.output, f.width, f.height, rgb);
    }
    if (!ok)
        return fail(EXIT_OPEN, a.output + ": " + std::strerror(errno ? errno : EIO));
    return EXIT_DONE;
}
