// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/png.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <vector>

namespace png_file {

// Writes to path + ".part" and renames it to path only at the end, so a failure leaves an existing
// file there untouched. row must fill w * 3 bytes for line y.
bool write_rgb(const std::string& path, int w, int h, const std::function<void(int y, uint8_t* out)>& row) {
    const std::string temp = path + ".part";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f)
        return false;
    std::vector<uint8_t> line(static_cast<size_t>(w) * 3);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors in the calls below by jumping back here, so the locals this branch
    // uses must be set before it and stay unchanged after.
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
    for (int y = 0; y < h; ++y) {
        row(y, line.data());
        png_write_row(png, line.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // fclose flushes the last buffered bytes, so a full disk may show only here, before the
    // rename.
    if (std::fclose(f) != 0 || std::rename(temp.c_str(), path.c_str()) != 0) {
        // Kept because remove may overwrite errno.
        const int e = errno;
        std::remove(temp.c_str());
        errno = e;
        return false;
    }
    return true;
}

} // namespace png_file
