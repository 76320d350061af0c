// SPDX-License-Identifier: GPL-3.0-or-later
// The speaker with the window display and no sound card: the beep is silent and prints
// nothing on the terminal (the sound library's "cannot find card" lines stay unseen).
#include "platform/options.h"
#include "platform/runtime.h"
#include "platform/speaker.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

// The sound system's D-Bus library keeps an allocation to the end of the process; it is not
// the program's leak (LeakSanitizer asks for this list; other builds never call it).
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

TEST(Speaker, WithoutASoundCardTheBeepSaysNothing) {
    if (access("/dev/snd", F_OK) == 0)
        GTEST_SKIP() << "this machine has sound devices";
    // ALSA is where the lines came from; it is also what SDL picks without a sound server.
    setenv("SDL_AUDIODRIVER", "alsa", 1);
    options::set({"--display=window"});
    char path[] = "/tmp/zulan-speaker-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(fd, 2);
    speaker::clear();
    sound(440);
    usleep(100 * 1000);
    sound(880);
    usleep(100 * 1000);
    nosound();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    const std::string said = test_support::slurp(path);
    unlink(path);
    EXPECT_EQ(said, "");
    EXPECT_EQ(speaker::count(), 3u) << "every call is still logged";
    options::set({});
}

} // namespace
