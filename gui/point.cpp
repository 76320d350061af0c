// SPDX-License-Identifier: GPL-3.0-or-later
// The widget base: the saved screen area and its spill file.
#include "gui/point.h"
#include "platform/files.h"

#include <cstdio>
#include <cstring>
#include <string>

Point::Point() : saved_image(nullptr), image_size(0), spilled(0) { spill_name[0] = '\0'; }

Point::~Point() {
    if (spilled)
        read_background();
    if (saved_image)
        elim();
}

// The file is made in the current directory from the template OXXXXXX, exclusively and
// readable by the owner alone; the image stays in memory unless all of it was written.
int Point::write_background() {
    if (!saved_image || spilled)
        return 0;
    std::string name;
    FILE* f = files::create_private("O", sizeof spill_name, name);
    if (!f)
        return 0;
    const size_t size = image_size & 0xFFFF;
    const bool written = std::fwrite(saved_image, 1, size, f) == size;
    if (std::fclose(f) != 0 || !written) {
        std::remove(name.c_str());
        return 0;
    }
    std::memcpy(spill_name, name.c_str(), name.size() + 1);
    delete[] saved_image;
    saved_image = nullptr;
    spilled = 1;
    return 1;
}

// On failure nothing is in memory and the file is kept, so a later call may still succeed.
int Point::read_background() {
    if (!spilled)
        return 0;
    FILE* f = std::fopen(spill_name, "rb");
    if (!f)
        return 0;
    const size_t size = image_size & 0xFFFF;
    unsigned char* image = new unsigned char[size];
    const bool read = std::fread(image, 1, size, f) == size;
    std::fclose(f);
    if (!read) {
        delete[] image;
        return 0;
    }
    delete[] saved_image;
    saved_image = image;
    std::remove(spill_name);
    spilled = 0;
    return 1;
}

void Point::elim() {
    if (spilled)
        read_background();
    delete[] saved_image;
    saved_image = nullptr;
}

int Point::Getx() { return x; }
int Point::Gety() { return y; }
int Point::Getcolor() { return color; }
