// SPDX-License-Identifier: GPL-3.0-or-later
// The tty kind of line (see tty.h).
#include "platform/tty.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace tty {
namespace {

using serline::Error;

int retry_tcsetattr(int fd, const termios& t) {
    int r;
    do {
        r = tcsetattr(fd, TCSANOW, &t);
    } while (r < 0 && errno == EINTR);
    return r;
}

// What is still on its way out (the last command, ENDS) leaves at the line's own speed
// before the settings it had are put back: a speed changed under it would garble it. Bounded,
// so that a line that takes nothing (a pulled adapter) cannot hold the end.
void let_output_leave(int fd) {
    for (int waited = 0; waited < 200; waited += 2) {
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
            return;
        usleep(2000);
    }
}

// The exclusive flag belongs to the line, not to our descriptor: it outlives our close while
// another process keeps the line open (the simulator's pty, socat, a serial server), and the
// next ordinary user's open would then be refused. Cleared before every close.
void release_fd(int fd) {
    ioctl(fd, TIOCNXCL);
    flock(fd, LOCK_UN);
    ::close(fd);
}

// Raw 8-bit line, no flow control, reads that never block: what the serial class builds on.
void make_raw(termios& t) {
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~CRTSCTS;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

int apply_modem_lines(int fd, bool dtr, bool rts) {
    int on = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    int off = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
    int r1 = on ? ioctl(fd, TIOCMBIS, &on) : 0;
    int e1 = errno;
    int r2 = off ? ioctl(fd, TIOCMBIC, &off) : 0;
    int e2 = errno;
    // A pseudo-terminal has no modem lines: the kernel refuses the request (ENOTTY or
    // EINVAL), which leaves the line as usable as before.
    if (r1 < 0 || r2 < 0) {
        const int e = r1 < 0 ? e1 : e2;
        return (e == ENOTTY || e == EINVAL || e == ENOTSUP) ? 1 : -1;
    }
    return 0;
}

class Tty : public serline::Line {
public:
    explicit Tty(std::string path) : path_(std::move(path)) {}
    ~Tty() override { close(); }

    const std::string& name() const override { return path_; }

    Error open() override {
        termios was{}, now{};
        Error e = attach(nullptr, was, now);
        if (e)
            return e;
        saved_ = was;
        have_saved_ = true;
        now_ = now;
        return {};
    }

    // The lost device's path again, with the same lock and line settings; the modem lines
    // are set by the caller.
    bool reopen() override {
        termios was{}, now{};
        if (attach(&now_, was, now))
            return false;
        tcflush(fd_, TCIOFLUSH);   // whatever a re-plugged adapter picked up on its own
        saved_ = was;
        have_saved_ = true;
        return true;
    }

    // A pseudo-terminal's number goes to the next terminal made, which is not ours to
    // take; a real device's path (or a link to a pty) names the same line when it is back.
    bool comes_back() const override { return path_.rfind("/dev/pts/", 0) != 0; }

    Error set_speed(long bps) override {
        if (fd_ < 0)
            return {serline::FAILED, ""};
        static const struct {
            long bps;
            speed_t code;
        } table[] = {{50, B50},       {75, B75},       {110, B110},     {134, B134},
                     {150, B150},     {200, B200},     {300, B300},     {600, B600},
                     {1200, B1200},   {1800, B1800},   {2400, B2400},   {4800, B4800},
                     {9600, B9600},   {19200, B19200}, {38400, B38400}, {57600, B57600},
                     {115200, B115200}};
        for (const auto& e : table) {
            if (e.bps != bps)
                continue;
            termios t = now_;
            cfsetispeed(&t, e.code);
            cfsetospeed(&t, e.code);
            if (retry_tcsetattr(fd_, t) < 0)
                return {serline::SETTING, path_ + ": cannot set the speed: " + std::strerror(errno)};
            now_ = t;
            return {};
        }
        return {serline::SETTING, path_ + ": speed " + std::to_string(bps) + " bit/s is not supported"};
    }

    Error set_format(int bits, int parity, int stop) override {
        if (fd_ < 0)
            return {serline::FAILED, ""};
        termios t = now_;
        t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD);
        static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        t.c_cflag |= sizes[bits - 5];
        if (stop == 2)
            t.c_cflag |= CSTOPB;
        if (parity == 8)
            t.c_cflag |= PARENB | PARODD;
        else if (parity == 24)
            t.c_cflag |= PARENB;
        if (retry_tcsetattr(fd_, t) < 0)
            return {serline::SETTING, path_ + ": cannot set the line format: " + std::strerror(errno)};
        now_ = t;
        return {};
    }

    int set_modem_lines(bool dtr, bool rts) override {
        return fd_ < 0 ? -1 : apply_modem_lines(fd_, dtr, rts);
    }

    int descriptor() const override { return fd_; }

    long read(uint8_t* buffer, size_t size) override {
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, size);
            if (n > 0)
                return n;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return 0;
            if (n == 0)
                errno = 0;   // an end of file: the line hung up
            return -1;
        }
    }

    int write_byte(uint8_t byte) override {
        if (fd_ < 0)
            return -1;
        for (int tries = 0; tries < 5; ++tries) {
            const ssize_t n = ::write(fd_, &byte, 1);
            if (n == 1)
                return 0;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN) {
                pollfd p = {fd_, POLLOUT, 0};
                poll(&p, 1, 100);
                continue;
            }
            return -1;
        }
        return -1;
    }

    void drop() override {
        if (fd_ >= 0)
            release_fd(fd_);
        fd_ = -1;
        have_saved_ = false;
    }

    void close() override {
        if (fd_ < 0)
            return;
        let_output_leave(fd_);
        if (have_saved_)
            retry_tcsetattr(fd_, saved_);
        drop();
    }

private:
    // The one way the device is taken, for the first open and for a lost device's return:
    // opened without becoming our controlling terminal, locked, exclusive, with `settings`
    // applied (raw mode of the device's own settings when null). The descriptor goes to fd_,
    // its previous settings to `was`, the ones applied to `now`.
    Error attach(const termios* settings, termios& was, termios& now) {
        int fd;
        do {
            fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            const int e = errno;
            // EBUSY: another program holds the line exclusively (root is let through, and
            // then meets that program's lock below).
            if (e == EBUSY)
                return {serline::IN_USE, path_ + ": in use by another program"};
            if (e == EACCES || e == EPERM) {
                std::string why = path_ + ": " + std::strerror(e);
                if (serline::dialout_would_help(path_))
                    why += " (join the dialout group: sudo usermod -aG dialout $USER, then log in again)";
                return {serline::NO_PERMISSION, why};
            }
            return {e == ENOENT || e == ENXIO || e == ENODEV ? serline::NOT_FOUND : serline::FAILED,
                    path_ + ": " + std::strerror(e)};
        }
        if (!isatty(fd)) {
            ::close(fd);
            return {serline::NOT_SERIAL, path_ + ": not a serial device"};
        }
        if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
            const int e = errno;
            ::close(fd);
            if (e == EWOULDBLOCK)
                return {serline::IN_USE, path_ + ": in use by another program"};
            return {serline::FAILED, path_ + ": " + std::strerror(e)};
        }
        ioctl(fd, TIOCEXCL);   // further opens refused where the driver supports it
        if (tcgetattr(fd, &was) < 0) {
            const int e = errno;
            release_fd(fd);
            return {serline::FAILED, path_ + ": " + std::strerror(e)};
        }
        termios t = was;
        if (settings)
            t = *settings;
        else
            make_raw(t);
        if (retry_tcsetattr(fd, t) < 0) {
            const int e = errno;
            release_fd(fd);
            return {serline::FAILED, path_ + ": " + std::strerror(e)};
        }
        now = t;
        fd_ = fd;
        return {};
    }

    std::string path_;   // as given, so a re-plugged device is found again
    int fd_ = -1;
    termios saved_{};
    bool have_saved_ = false;
    termios now_{};
};

} // namespace

std::unique_ptr<serline::Line> make(const std::string& path) { return std::make_unique<Tty>(path); }

} // namespace tty
