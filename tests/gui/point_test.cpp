// SPDX-License-Identifier: GPL-3.0-or-later
// The widget base: the saved image spilled to a file and brought back.
#include "gui/point.h"
#include "platform/graphics.h"

#include "tests/support/framebuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs each test inside its own temporary directory, so that spill files land there and their
// paths can be checked against it.
class Spill : public fb::Screen {
protected:
    void SetUp() override {
        fb::Screen::SetUp();
        ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
        // mkdtemp replaces the X characters in dir_ itself, so from here on dir_ holds the real
        // path.
        ASSERT_NE(mkdtemp(dir_), nullptr);
        ASSERT_EQ(chdir(dir_), 0);
    }
    void TearDown() override {
        // The directory is left before it is removed. rmdir takes only an empty one, so a spill
        // file left behind would keep it on disk.
        ASSERT_EQ(chdir(old_), 0);
        rmdir(dir_);
        fb::Screen::TearDown();
    }
    char old_[4096];
    char dir_[32] = "/tmp/zulan-spillXXXXXX";
};

// Builds a widget holding a copy of the 21 by 11 pixels from (x0, y0), both corners included.
// image_size is set first because it sizes the buffer that getimage fills. The caller deletes the
// widget.
Point* saved_widget(int x0, int y0) {
    auto* p = new Point;
    p->x = x0;
    p->y = y0;
    p->image_size = imagesize(x0, y0, x0 + 20, y0 + 10);
    p->saved_image = new unsigned char[p->image_size];
    getimage(x0, y0, x0 + 20, y0 + 10, p->saved_image);
    return p;
}

TEST_F(Spill, ElimOfASpilledImageReadsItBackAndDeletesTheFile) {
    setfillstyle(SOLID_FILL, 4);
    bar(10, 10, 30, 20);
    Point* p = saved_widget(10, 10);
    // A separate copy, because write_background() leaves saved_image null.
    std::vector<unsigned char> before(p->saved_image, p->saved_image + p->image_size);
    ASSERT_EQ(p->write_background(), 1);
    EXPECT_EQ(p->spilled, 1);
    EXPECT_EQ(p->saved_image, nullptr);
    struct stat st{};
    ASSERT_EQ(stat(p->spill_name, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const char* base = std::strrchr(p->spill_name, '/') + 1;
    EXPECT_EQ(base[0], 'O');
    EXPECT_EQ(std::strlen(base), 7u);
    EXPECT_EQ(std::strncmp(p->spill_name, dir_, std::strlen(dir_)), 0);
    // Kept as a string so that the file can still be looked up once read_background() has run.
    const std::string name = p->spill_name;

    ASSERT_EQ(p->read_background(), 1);
    EXPECT_EQ(p->spilled, 0);
    EXPECT_EQ(std::vector<unsigned char>(p->saved_image, p->saved_image + p->image_size), before);
    EXPECT_NE(access(name.c_str(), F_OK), 0);
    EXPECT_EQ(p->read_background(), 0);   // nothing spilled

    // Spilled a second time so that elim() meets an image that exists only in the file.
    ASSERT_EQ(p->write_background(), 1);
    const std::string second = p->spill_name;
    p->elim();
    EXPECT_EQ(p->spilled, 0);
    EXPECT_EQ(p->saved_image, nullptr);
    EXPECT_NE(access(second.c_str(), F_OK), 0);
    delete p;
}

TEST_F(Spill, AnUnreadableFileLeavesTheImageSpilled) {
    Point* p = saved_widget(0, 0);
    ASSERT_EQ(p->write_background(), 1);
    const std::string name = p->spill_name;
    ASSERT_EQ(std::remove(name.c_str()), 0);
    // A failed read keeps spilled at 1 with no image in memory, so the widget does not pass for
    // one that has its background back.
    EXPECT_EQ(p->read_background(), 0);
    EXPECT_EQ(p->spilled, 1);
    EXPECT_EQ(p->saved_image, nullptr);
    delete p;   // no crash, nothing left
}

TEST_F(Spill, ACreateFailureChangesNothing) {
    Point* p = saved_widget(0, 0);
    // A directory without write permission; root writes there anyway, so for root the
    // current directory is removed instead: nothing can be created in it either.
    ASSERT_EQ(chmod(dir_, 0500), 0);
    // Write access in spite of mode 0500 means that the permission bits do not bind this process,
    // so the directory has to go.
    const bool removed = access(".", W_OK) == 0;
    if (removed) {
        chmod(dir_, 0700);
        ASSERT_EQ(rmdir(dir_), 0);
    }
    EXPECT_EQ(p->write_background(), 0);
    EXPECT_EQ(p->spilled, 0);
    // The image must stay in memory, since no file holds a copy of it.
    EXPECT_NE(p->saved_image, nullptr);
    if (removed) {
        ASSERT_EQ(mkdir(dir_, 0700), 0);   // for the teardown
    }
    chmod(dir_, 0700);
    delete p;
}

} // namespace
