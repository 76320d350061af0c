// SPDX-License-Identifier: GPL-3.0-or-later
// zulctl plot: the readings of a log (zulctl log in CSV or JSON Lines, zulan --log, the page's
// download) drawn as a report's figure, voltage, current and power over time, as SVG or as
// PNG. Both come from one layout, so the two files show the same plot.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace plot {

struct Rgb {
    unsigned char r, g, b;
};
struct Text {
    int x, y;   // the top left of the first 8x8 cell
    std::string s;
};
struct Segment {
    int x0, y0, x1, y1;   // both ends drawn
    Rgb colour;
};
struct Rect {
    int x0, y0, x1, y1;   // both corners included
    Rgb colour;
};

// The figure as shapes, in the order they are drawn: the panels and the C.C. shades, the
// grid and the marks where an appended part begins, the frames, the traces (over the frames,
// so that a reading of 0 on the bottom line stays visible; each trace a list of runs of
// points, a run ending at a gap), the text.
// Its size does not grow with the log: a trace has at most four points a pixel column and a
// shade one rectangle a span of columns.
struct Figure {
    int width = 800, height = 600;
    std::vector<Rect> rects;
    std::vector<Segment> under;
    std::vector<Segment> frames;
    std::vector<std::vector<std::pair<int, int>>> traces[3];   // voltage, current, power
    std::vector<Text> texts;
};

extern const Rgb trace_colour[3];

// Reads the log at path and lays out its figure, reading the file twice (first for its
// extent, then for the traces) so that memory does not grow with the rows; a file that is no
// regular file (a pipe) is copied aside on the first reading. A log continued by
// `zulctl log --append` has each part after the one before, marked; a last line cut short
// (of the file, or before an appended part) is left out with a line in notes. false with why
// set to one line (with the line number) when the file cannot be read or holds something no
// log holds.
bool figure(const std::string& path, Figure& f, std::vector<std::string>& notes, std::string& why);

// The figure as an SVG document.
std::string svg(const Figure& f);
// The figure as 8-bit RGB rows, f.width x f.height.
void raster(const Figure& f, std::vector<unsigned char>& rgb);

} // namespace plot
