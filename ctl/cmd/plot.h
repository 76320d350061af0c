// SPDX-License-Identifier: GPL-3.0-or-later
// zulctl plot: the readings of a log (zulctl log, zulan --log) drawn as a report's figure,
// voltage, current and power over time, as SVG or as PNG. Both come from one layout, so the
// two files show the same plot.
#pragma once

#include <string>
#include <vector>

namespace plot {

struct Row {
    double t_s, voltage_V, current_A, power_W;
    bool constant_current;
    bool gap_before;   // a note (device lost, no answer) came before it: no line across
};

struct Log {
    std::string program, port, start, set_point, limits;   // from the header, as written
    std::vector<Row> rows;
};

// Reads a log. false with why set to one line (with the line number) when the file cannot
// be read or holds something no log holds.
bool read_log(const std::string& path, Log& log, std::string& why);

// The figure as an SVG document.
std::string svg(const Log& log);
// The figure as 8-bit RGB rows, width x height.
void raster(const Log& log, int& width, int& height, std::vector<unsigned char>& rgb);

} // namespace plot
