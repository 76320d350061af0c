// SPDX-License-Identifier: GPL-3.0-or-later
// zulctl plot: one layout (the panels, their scales and the decimated traces) drawn twice,
// as SVG text and as pixels with the program's own 8x8 font.
#include "ctl/cmd/plot.h"

#include "ctl/cmd/commands.h"
#include "ctl/cmd/link.h"
#include "platform/font.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <png.h>

namespace plot {
namespace {

constexpr int width = 800, height = 600;
constexpr int left = 80, right = 784;   // the panels' plotting area, x
constexpr int panel_top[3] = {44, 214, 384};
constexpr int panel_height = 140;
constexpr int axis_labels_y = panel_top[2] + panel_height + 8;

struct Rgb {
    unsigned char r, g, b;
};
constexpr Rgb white{255, 255, 255}, black{0, 0, 0}, grid{221, 221, 221};
constexpr Rgb trace[3] = {{192, 0, 0}, {0, 0, 192}, {0, 128, 0}};
constexpr Rgb cc_shade{255, 224, 176};
const char* const panel_name[3] = {"voltage (V)", "current (A), shaded: C.C.", "power (W)"};

std::string hex(Rgb c) {
    char b[8];
    std::snprintf(b, sizeof b, "#%02x%02x%02x", c.r, c.g, c.b);
    return b;
}

// A scale from 0 (or the first time) to a round top, in steps of 1, 2 or 5 times a power of
// ten, at most five steps.
struct Scale {
    double low = 0, top = 1, step = 0.2;
    int decimals = 1;
};

Scale nice_scale(double low, double high) {
    Scale s;
    s.low = low;
    double span = high - low;
    if (!(span > 0))
        span = 1;
    const double raw = span / 5;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    s.step = raw <= p ? p : raw <= 2 * p ? 2 * p : raw <= 5 * p ? 5 * p : 10 * p;
    const double steps = std::ceil(span / s.step - 1e-9);
    s.top = low + std::max(1.0, steps) * s.step;
    s.decimals = std::max(0, static_cast<int>(-std::floor(std::log10(s.step) + 1e-9)));
    return s;
}

std::string number(double v, int decimals) {
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

struct Text {
    int x, y;   // the top left of the first 8x8 cell
    std::string s;
};
struct Segment {
    int x0, y0, x1, y1;
    Rgb colour;
};
struct Rect {
    int x0, y0, x1, y1;   // both corners included
    Rgb colour;
};

// The figure as shapes: the backgrounds and shades first, then the grid, then the traces
// (each a list of points; a trace ends at a gap), then the frames and the text.
struct Figure {
    std::vector<Rect> rects;
    std::vector<Segment> lines;
    std::vector<std::vector<std::pair<int, int>>> traces[3];
    std::vector<Text> texts;
};

std::string fit(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n - 3) + "..." : s; }

Figure layout(const Log& log) {
    Figure f;
    f.texts.push_back({left, 8, fit("ZULAN log  " + log.start + "  " + log.port, 88)});
    f.texts.push_back({left, 22, fit(log.set_point + "  " + log.limits + "  " + std::to_string(log.rows.size()) +
                                         " readings",
                                     88)});
    double t_end = 0, t_begin = 0, highest[3] = {0, 0, 0};
    if (!log.rows.empty()) {
        t_begin = log.rows.front().t_s;
        t_end = log.rows.back().t_s;
    }
    for (const Row& r : log.rows) {
        highest[0] = std::max(highest[0], r.voltage_V);
        highest[1] = std::max(highest[1], r.current_A);
        highest[2] = std::max(highest[2], r.power_W);
    }
    // Time in seconds, minutes or hours, whichever keeps the labels short.
    double unit = 1;
    const char* unit_name = "s";
    if (t_end - t_begin > 7200 * 3)
        unit = 3600, unit_name = "h";
    else if (t_end - t_begin > 1200)
        unit = 60, unit_name = "min";
    const Scale ts = nice_scale(std::floor(t_begin / unit), std::max(t_end / unit, std::floor(t_begin / unit) + 1e-3));
    const auto x_of = [&](double t) {
        return left + static_cast<int>(std::floor((t / unit - ts.low) / (ts.top - ts.low) * (right - left) + 0.5));
    };
    for (int p = 0; p < 3; ++p) {
        const int top = panel_top[p], bottom = top + panel_height;
        const Scale ys = nice_scale(0, highest[p]);
        const auto y_of = [&](double v) {
            return bottom - static_cast<int>(std::floor(v / ys.top * panel_height + 0.5));
        };
        f.rects.push_back({left, top, right, bottom, white});
        if (p == 1)
            for (size_t i = 0; i < log.rows.size(); ++i)
                if (log.rows[i].constant_current) {
                    const int x0 = x_of(log.rows[i].t_s);
                    int x1 = x0;
                    if (i + 1 < log.rows.size() && !log.rows[i + 1].gap_before)
                        x1 = std::max(x0, x_of(log.rows[i + 1].t_s) - 1);
                    f.rects.push_back({x0, top + 1, x1, bottom - 1, cc_shade});
                }
        for (int k = 0; ys.low + k * ys.step <= ys.top + ys.step * 1e-6; ++k) {
            const double v = k * ys.step;
            const int y = y_of(v);
            if (k > 0)
                f.lines.push_back({left + 1, y, right - 1, y, grid});
            const std::string label = number(v, ys.decimals);
            f.texts.push_back({left - 6 - 8 * static_cast<int>(label.size()), y - 4, label});
        }
        for (int k = 1; ts.low + k * ts.step < ts.top - ts.step * 1e-6; ++k) {
            const int x = x_of((ts.low + k * ts.step) * unit);
            f.lines.push_back({x, top + 1, x, bottom - 1, grid});
        }
        // The trace, decimated to the first, lowest, highest and last value of each column.
        std::vector<std::pair<int, int>>* run = nullptr;
        int column = -1, first = 0, lo = 0, hi = 0, last = 0;
        const auto flush = [&] {
            if (column < 0)
                return;
            for (int y : {first, lo, hi, last})
                if (run->empty() || run->back() != std::make_pair(column, y))
                    run->emplace_back(column, y);
        };
        for (const Row& r : log.rows) {
            const double v = p == 0 ? r.voltage_V : p == 1 ? r.current_A : r.power_W;
            const int x = x_of(r.t_s), y = y_of(v);
            if (!run || r.gap_before) {
                flush();
                f.traces[p].emplace_back();
                run = &f.traces[p].back();
                column = -1;
            }
            if (x != column) {
                flush();
                column = x;
                first = lo = hi = last = y;
            } else {
                lo = std::max(lo, y);   // screen y grows downwards: the lowest value has the largest y
                hi = std::min(hi, y);
                last = y;
            }
        }
        flush();
        // The frame over the shades and the grid.
        f.lines.push_back({left, top, right, top, black});
        f.lines.push_back({left, bottom, right, bottom, black});
        f.lines.push_back({left, top, left, bottom, black});
        f.lines.push_back({right, top, right, bottom, black});
        f.texts.push_back({left + 6, top + 5, panel_name[p]});
    }
    for (int k = 0; ts.low + k * ts.step <= ts.top + ts.step * 1e-6; ++k) {
        const double t = ts.low + k * ts.step;
        const std::string label = number(t, ts.decimals);
        const int x = x_of(t * unit);
        f.lines.push_back({x, panel_top[2] + panel_height, x, panel_top[2] + panel_height + 3, black});
        f.texts.push_back({x - 4 * static_cast<int>(label.size()), axis_labels_y, label});
    }
    const std::string axis = std::string("time (") + unit_name + ")";
    f.texts.push_back({(left + right) / 2 - 4 * static_cast<int>(axis.size()), axis_labels_y + 16, axis});
    if (log.rows.empty())
        f.texts.push_back({(left + right) / 2 - 44, panel_top[1] + panel_height / 2 - 4, "no readings"});
    return f;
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

struct Canvas {
    int w, h;
    std::vector<unsigned char>& rgb;
    void put(int x, int y, Rgb c) {
        if (x < 0 || y < 0 || x >= w || y >= h)
            return;
        unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
        p[0] = c.r, p[1] = c.g, p[2] = c.b;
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

} // namespace

std::string svg(const Log& log) {
    const Figure f = layout(log);
    std::string o;
    char b[256];
    std::snprintf(b, sizeof b,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\">\n"
                  "<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n",
                  width, height, width, height, width, height);
    o += b;
    for (const Rect& r : f.rects) {
        std::snprintf(b, sizeof b, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n", r.x0, r.y0,
                      r.x1 - r.x0 + 1, r.y1 - r.y0 + 1, hex(r.colour).c_str());
        o += b;
    }
    // Lines on pixel centres, as the PNG draws them.
    const auto put_line = [&](const Segment& s) {
        std::snprintf(b, sizeof b,
                      "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"1\"/>\n",
                      s.x0 + 0.5, s.y0 + 0.5, s.x1 + 0.5, s.y1 + 0.5, hex(s.colour).c_str());
        o += b;
    };
    size_t frames = f.lines.size();
    // The grid before the traces, the frames (the last four of each panel and the ticks) after.
    std::vector<const Segment*> after;
    for (size_t i = 0; i < frames; ++i) {
        if (f.lines[i].colour.r == grid.r && f.lines[i].colour.g == grid.g)
            put_line(f.lines[i]);
        else
            after.push_back(&f.lines[i]);
    }
    for (int p = 0; p < 3; ++p)
        for (const auto& run : f.traces[p]) {
            if (run.size() == 1) {
                std::snprintf(b, sizeof b, "<rect x=\"%d\" y=\"%d\" width=\"3\" height=\"3\" fill=\"%s\"/>\n",
                              run[0].first - 1, run[0].second - 1, hex(trace[p]).c_str());
                o += b;
                continue;
            }
            o += "<polyline fill=\"none\" stroke=\"" + hex(trace[p]) + "\" stroke-width=\"1\" points=\"";
            for (size_t i = 0; i < run.size(); ++i) {
                std::snprintf(b, sizeof b, "%s%.1f,%.1f", i ? " " : "", run[i].first + 0.5, run[i].second + 0.5);
                o += b;
            }
            o += "\"/>\n";
        }
    for (const Segment* s : after)
        put_line(*s);
    for (const Text& t : f.texts) {
        std::snprintf(b, sizeof b,
                      "<text xml:space=\"preserve\" x=\"%d\" y=\"%d\" font-family=\"monospace\" font-size=\"10\" textLength=\"%d\">",
                      t.x, t.y + 7, 8 * static_cast<int>(t.s.size()));
        o += b + xml_escaped(t.s) + "</text>\n";
    }
    o += "</svg>\n";
    return o;
}

void raster(const Log& log, int& w, int& h, std::vector<unsigned char>& rgb) {
    const Figure f = layout(log);
    w = width;
    h = height;
    rgb.assign(static_cast<size_t>(w) * h * 3, 255);
    Canvas c{w, h, rgb};
    for (const Rect& r : f.rects)
        for (int y = r.y0; y <= r.y1; ++y)
            for (int x = r.x0; x <= r.x1; ++x)
                c.put(x, y, r.colour);
    std::vector<const Segment*> after;
    for (const Segment& s : f.lines) {
        if (s.colour.r == grid.r && s.colour.g == grid.g)
            c.line(s.x0, s.y0, s.x1, s.y1, s.colour);
        else
            after.push_back(&s);
    }
    for (int p = 0; p < 3; ++p)
        for (const auto& run : f.traces[p]) {
            if (run.size() == 1)
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        c.put(run[0].first + dx, run[0].second + dy, trace[p]);
            for (size_t i = 1; i < run.size(); ++i)
                c.line(run[i - 1].first, run[i - 1].second, run[i].first, run[i].second, trace[p]);
        }
    for (const Segment* s : after)
        c.line(s->x0, s->y0, s->x1, s->y1, s->colour);
    for (const Text& t : f.texts)
        c.text(t.x, t.y, t.s, black);
}

bool read_log(const std::string& path, Log& log, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = std::strerror(errno ? errno : ENOENT);
        return false;
    }
    // The columns of a log as zulctl writes it, and as it wrote it before the wall time and
    // the program's state were added: both are read.
    static const char columns[] = "time_s,time_utc,voltage_V,current_A,power_W,mode,running,charge_Ah,energy_Wh";
    static const char older_columns[] = "time_s,voltage_V,current_A,power_W,mode,charge_Ah,energy_Wh";
    std::string line;
    long number = 0;
    bool in_rows = false, gap = false, wide = false;
    const auto bad = [&](const std::string& what) {
        why = "line " + std::to_string(number) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        if (line[0] == '#') {
            const std::string text = line.size() > 2 ? line.substr(2) : "";
            if (in_rows) {
                gap = true;   // a note: the device was lost or the supply silent
                continue;
            }
            const auto take = [&](const char* key, std::string& into) {
                const size_t n = std::strlen(key);
                if (text.compare(0, n, key) == 0)
                    into = text;
            };
            if (number == 1)
                log.program = text;
            take("port ", log.port);
            take("start ", log.start);
            take("set-point ", log.set_point);
            take("limits ", log.limits);
            continue;
        }
        if (!in_rows) {
            if (line != columns && line != older_columns)
                return bad("not the column row of a zulctl log (" + std::string(columns) + ")");
            wide = line == columns;
            in_rows = true;
            continue;
        }
        Row r{};
        double* numbers[4] = {&r.t_s, &r.voltage_V, &r.current_A, &r.power_W};
        const char* p = line.c_str();
        for (double* v : numbers) {
            char* end = nullptr;
            errno = 0;
            *v = std::strtod(p, &end);
            if (end == p || *end != ',' || errno || !std::isfinite(*v) || *v < 0)
                return bad("not a row of readings");
            p = end + 1;
            // time_utc follows time_s: the figure's time is time_s.
            if (wide && v == &r.t_s) {
                const char* comma = std::strchr(p, ',');
                if (!comma || comma == p)
                    return bad("not a row of readings");
                p = comma + 1;
            }
        }
        if (std::strncmp(p, "CV,", 3) == 0)
            r.constant_current = false;
        else if (std::strncmp(p, "CC,", 3) == 0)
            r.constant_current = true;
        else
            return bad("the mode is neither CV nor CC");
        if (wide && !((p[3] == '0' || p[3] == '1') && p[4] == ','))
            return bad("running is neither 0 nor 1");
        if (!log.rows.empty() && r.t_s < log.rows.back().t_s)
            return bad("the time goes back");
        r.gap_before = gap;
        gap = false;
        log.rows.push_back(r);
    }
    if (in.bad()) {
        why = std::strerror(errno ? errno : EIO);
        return false;
    }
    if (!in_rows)
        return bad("no column row: not a zulctl log");
    return true;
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
    const std::string temp = path + ".part";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        std::remove(temp.c_str());
        errno = EIO;
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < h; ++y)
        png_write_row(png, &rgb[static_cast<size_t>(y) * w * 3]);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    if (std::fclose(f) != 0 || std::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        std::remove(temp.c_str());
        errno = e;
        return false;
    }
    return true;
}

} // namespace

int cmd_plot(const Args& a) {
    if (a.output.empty())
        return usage_error("plot: -o FILE.svg or -o FILE.png is needed");
    const bool as_svg = ends_with(a.output, ".svg");
    if (!as_svg && !ends_with(a.output, ".png"))
        return usage_error("-o " + a.output + ": the name must end in .svg or .png");
    const std::string& input = a.words[0];
    plot::Log log;
    std::string why;
    if (!plot::read_log(input, log, why)) {
        std::fprintf(stderr, "zulctl: %s: %s\n", input.c_str(), why.c_str());
        return EXIT_OPEN;
    }
    bool ok;
    if (as_svg) {
        ok = write_file(a.output, plot::svg(log));
    } else {
        int w = 0, h = 0;
        std::vector<unsigned char> rgb;
        plot::raster(log, w, h, rgb);
        ok = write_png(a.output, w, h, rgb);
    }
    if (!ok) {
        std::fprintf(stderr, "zulctl: %s: %s\n", a.output.c_str(), std::strerror(errno ? errno : EIO));
        return EXIT_OPEN;
    }
    return EXIT_DONE;
}
