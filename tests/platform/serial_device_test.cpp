// SPDX-License-Identifier: GPL-3.0-or-later
// The serial device's exclusive mode as an ordinary user meets it. The simulated supply keeps
// its pseudo-terminal open, as socat or a serial server would, so the line's flags outlive
// our close. The tests run as root, which exclusive mode lets through: each open that matters
// is made by a forked child that has become `nobody`.
#include "platform/serline.h"

#include "tests/support/sim_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The line in use, as a program holds one.
serline::Port line;

// Runs fn in a child that has dropped to nobody; its result (0..255) and what it wrote on
// stderr. -1 when the child could not drop its rights (the test is then skipped).
struct AsNobody {
    int result = -1;
    std::string err;
};

template <class Fn>
AsNobody as_nobody(Fn fn) {
    AsNobody out;
    const passwd* pw = getpwnam("nobody");
    if (!pw)
        return out;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return out;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], STDERR_FILENO);
        close(pipefd[0]);
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || getuid() == 0)
            _exit(255);
        _exit(fn());
    }
    close(pipefd[1]);
    char buf[512];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        out.err.append(buf, size_t(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    out.result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// errno of an ordinary user's open of the line, 0 when it opened.
int open_error(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

class Exclusive : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to act as another user";
        ASSERT_FALSE(sim.path().empty());
        // An ordinary user may use the line (as a member of dialout would).
        ASSERT_EQ(chmod(sim.path().c_str(), 0666), 0) << std::strerror(errno);
        if (as_nobody([&] { return open_error(sim.path()); }).result != 0)
            GTEST_SKIP() << "nobody cannot open the pseudo-terminal here";
    }
    void TearDown() override {
        line.close();
    }
    test_support::SimSupply sim;
};

TEST_F(Exclusive, TheLineIsFreeForTheNextUserAfterEachRelease) {
    const std::string path = sim.path();
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        ASSERT_FALSE(line.open({path}));
        EXPECT_EQ(as_nobody([&] { return open_error(path); }).result, EBUSY)
            << "the line is not exclusive while in use";
        line.close();
        EXPECT_EQ(as_nobody([&] { return open_error(path); }).result, 0)
            << "exclusive mode was left on the line";
    }
}

TEST_F(Exclusive, AnOrdinaryUserIsToldTheLineIsInUse) {
    // Another program holds the line the way we do: a lock and exclusive mode.
    const int held = open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(ioctl(held, TIOCEXCL), 0);
    const std::string path = sim.path();
    const AsNobody other = as_nobody([&] { return line.open({path}).code; });
    EXPECT_EQ(other.result, serline::IN_USE);
    // Without a teller of the program's, the text is told as it is.
    EXPECT_EQ(other.err, path + ": in use by another program\n");
    ioctl(held, TIOCNXCL);
    close(held);
}

// Permission denied: the dialout hint only where joining that group would let the user in.
TEST_F(Exclusive, TheDialoutHintOnlyWhereThatGroupOwnsTheDevice) {
    const group* dialout = getgrnam("dialout");
    if (!dialout)
        GTEST_SKIP() << "no dialout group here";
    const std::string path = sim.path();
    const std::string denied = path + ": Permission denied";
    const struct {
        gid_t group;
        std::string said;
    } cases[] = {
        {dialout->gr_gid,
         denied + " (join the dialout group: sudo usermod -aG dialout $USER, then log in again)\n"},
        {0, denied + "\n"},   // root's group: joining dialout would not help
    };
    for (const auto& c : cases) {
        ASSERT_EQ(chown(path.c_str(), 0, c.group), 0) << std::strerror(errno);
        ASSERT_EQ(chmod(path.c_str(), 0660), 0) << std::strerror(errno);
        const AsNobody other = as_nobody([&] { return line.open({path}).code; });
        EXPECT_EQ(other.result, serline::NO_PERMISSION) << "group " << c.group;
        EXPECT_EQ(other.err, c.said) << "group " << c.group;
    }
}

bool within_5_s(bool (*holds)()) {
    for (int i = 0; i < 500; ++i) {
        if (holds())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return holds();
}

// A lost line taken again on its path is held as the first open held it: an ordinary user
// is refused while it is in use, and the line is free for the next one after the release.
TEST_F(Exclusive, ALostLineOpenedAgainIsExclusiveAsTheFirstOpen) {
    char dir[] = "/tmp/zulan-exclusive-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/ttyUSB0";
    {
        test_support::SimSupply plugged("--link " + link);
        ASSERT_FALSE(line.open({link}));
        line.start_receiver([](void*, uint8_t) {}, nullptr);
        testing::internal::CaptureStderr();
        plugged.sim().hang_up();
        // Each asks after a look at the line, as the program's next exchange would make.
        const bool lost = within_5_s([] { line.receive(); return line.is_lost(); });
        plugged.sim().come_back();
        const bool back = within_5_s([] { line.receive(); return line.is_open(); });
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(lost && back) << said;
        // The reason is what the look met first: the hang-up itself, or a read it failed.
        const std::string back_note = "; it is opened again when it is back\n" + link + ": device back\n";
        EXPECT_TRUE(said == link + ": device lost (hang-up)" + back_note ||
                    said == link + ": device lost (" + std::strerror(EIO) + ")" + back_note)
            << said;
        const std::string pty = plugged.sim().current_path();
        ASSERT_EQ(chmod(pty.c_str(), 0666), 0) << std::strerror(errno);
        EXPECT_EQ(as_nobody([&] { return open_error(pty); }).result, EBUSY)
            << "the line opened again is not exclusive";
        line.close();
        EXPECT_EQ(as_nobody([&] { return open_error(pty); }).result, 0)
            << "exclusive mode was left on the line opened again";
    }
    rmdir(dir);
}

} // namespace
