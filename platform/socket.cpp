// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/socket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace net {
namespace {

bool is_loopback(const sockaddr* a) {
    if (a->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
    if (a->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
            return true;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            return in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// The flags are read first so that O_NONBLOCK is added to those already set. On a listener it
// keeps accept from hanging when a connection that poll reported has gone again.
void non_blocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

} // namespace

int listen_tcp(const std::string& host, int port, std::string& error, bool& loopback) {
    std::string h = host;
    // getaddrinfo takes an IPv6 address without brackets: "[::1]" has 5 characters, and substr(1,
    // 3) gives "::1".
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // A null host together with AI_PASSIVE stands for the wildcard address, so an empty host
    // listens on every interface and loopback comes out false.
    const int r = getaddrinfo(h.empty() ? nullptr : h.c_str(), service.c_str(), &hints, &found);
    if (r != 0) {
        error = gai_strerror(r);
        return -1;
    }
    int fd = -1;
    // This text stays only if the list is empty or the first address works; each failure
    // overwrites it. error is therefore not empty on success, and the returned handle alone tells
    // the outcome.
    error = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        const int one = 1;
        // Without this, a restarted server could not bind its port while connections of the
        // previous run linger in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 16) == 0) {
            loopback = is_loopback(a->ai_addr);
            non_blocking(fd);
            break;
        }
        error = std::strerror(errno);
        close(fd);
        // Once closed, the number must not survive the loop, or a failure on the last address
        // would return it as a valid handle.
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

int listen_unix(const std::string& path, const std::string& group_of, std::string& error) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The terminating zero must fit as well: with the 108 bytes of sun_path on Linux, a path may
    // have 107.
    if (path.empty() || path.size() >= sizeof a.sun_path) {
        error = "a socket's path must have 1 to " + std::to_string(sizeof a.sun_path - 1) + " bytes";
        return -1;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // A socket left by a server that ended without removing it is taken over; anything else
    // at the path (a file, a socket a server answers on) is not touched.
    struct stat st{};
    // lstat looks at the path itself, so a symbolic link counts as something other than a socket,
    // even when it points to one.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = "something other than a socket is there";
            return -1;
        }
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answered = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (probe >= 0)
            close(probe);
        if (answered) {
            error = "another server listens there";
            return -1;
        }
        unlink(path.c_str());
    }
    // To chown, -1 means "leave unchanged"; here it also marks that no group was asked for. The
    // group is found before the socket is made, so a failure here leaves nothing new at the path.
    gid_t group = static_cast<gid_t>(-1);
    if (!group_of.empty()) {
        struct stat dev{};
        if (stat(group_of.c_str(), &dev) != 0) {
            error = group_of + ": " + std::strerror(errno) + " (its group is the socket's)";
            return -1;
        }
        group = dev.st_gid;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    // Made as 0600 and opened to the group once it is the group's: no moment in which others
    // of another group may connect.
    const mode_t old = umask(0177);
    const int bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The mask belongs to the whole process, so it is narrowed for the bind alone and put back
    // before the result is examined, on success and failure alike. 0777 without 0177 is 0600.
    umask(old);
    if (bound != 0) {
        error = std::strerror(errno);
        close(fd);
        return -1;
    }
    // The order matters: the group is set first, then the mode lets it in, and listen comes last,
    // since until then connections are refused. The first step to fail stops the chain and leaves
    // its errno for the message.
    if ((group != static_cast<gid_t>(-1) && chown(path.c_str(), static_cast<uid_t>(-1), group) != 0) ||
        chmod(path.c_str(), 0660) != 0 || listen(fd, 16) != 0) {
        error = std::string(group != static_cast<gid_t>(-1) && errno == EPERM
                                ? "the socket cannot be given the group of " + group_of + " (not one of this user's groups)"
                                : std::strerror(errno));
        close(fd);
        // bind created the path, and closing the descriptor does not remove it.
        unlink(path.c_str());
        return -1;
    }
    non_blocking(fd);
    return fd;
}

void remove_socket(const std::string& path) {
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path.c_str());
}

// The system is asked for the port, so one it chose itself is found too. Any family but AF_INET is
// read as IPv6, so the handle must be a TCP one.
int bound_port(int handle) {
    sockaddr_storage s{};
    socklen_t n = sizeof s;
    if (getsockname(handle, reinterpret_cast<sockaddr*>(&s), &n) != 0)
        return -1;
    if (s.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
}

int accept_client(int listener, std::string& peer) {
    sockaddr_storage s{};
    socklen_t n = sizeof s;
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&s), &n, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // A lack of descriptors or memory is told apart because the connection may stay queued and
    // keep the listener readable: a caller that simply polled again would spin.
    if (fd < 0)
        return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM ? -2 : -1;
    // TCP_NODELAY sends a short answer at once rather than holding it until earlier data is
    // acknowledged. A unix socket has no such option.
    const int one = 1;
    if (s.ss_family != AF_UNIX)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A line server's answers are short: a small send buffer lets a peer that reads nothing
    // be noticed after tens of kilobytes, not megabytes.
    const int send_buffer = 32 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    peer = address_text(&s);
    return fd;
}

std::string address_text(const void* address, bool block) {
    const auto* a = static_cast<const sockaddr*>(address);
    char text[INET6_ADDRSTRLEN] = "?";
    if (!a)
        return text;
    if (a->sa_family == AF_UNIX)
        return "local";
    if (a->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
    } else if (a->sa_family == AF_INET6) {
        // A copy, so that clearing the low half below does not alter the caller's address.
        in6_addr in = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
        // A v4-mapped address is an IPv4 client on a dual-stack socket: itself.
        if (block && !IN6_IS_ADDR_V4MAPPED(&in)) {
            // The last 8 of the 16 bytes are cleared, leaving the 64-bit prefix:
            // 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::, to which "/64" is added.
            std::memset(in.s6_addr + 8, 0, 8);
            inet_ntop(AF_INET6, &in, text, sizeof text);
            return std::string(text) + "/64";
        }
        inet_ntop(AF_INET6, &in, text, sizeof text);
    }
    return text;
}

int wait_input(const std::vector<int>& handles, std::vector<bool>& ready, int timeout_ms) {
    std::vector<pollfd> p(handles.size());
    for (size_t i = 0; i < handles.size(); ++i)
        p[i] = {handles[i], POLLIN, 0};
    // ready is sized and cleared before the wait, so its indexes match handles even when the wait
    // times out.
    ready.assign(handles.size(), false);
    int r;
    do
        r = poll(p.data(), p.size(), timeout_ms);
    while (r < 0 && errno == EINTR);
    int count = 0;
    // Any event counts, not only POLLIN: poll reports hang-ups and errors unasked, and the caller
    // learns of them by reading.
    for (size_t i = 0; i < handles.size(); ++i)
        if (p[i].revents != 0) {
            ready[i] = true;
            ++count;
        }
    return count;
}

int wait_for(const std::vector<Watch>& watches, std::vector<bool>& ready, int timeout_ms) {
    std::vector<pollfd> p(watches.size());
    for (size_t i = 0; i < watches.size(); ++i)
        p[i] = {watches[i].handle,
                static_cast<short>((watches[i].input ? POLLIN : 0) | (watches[i].output ? POLLOUT : 0)), 0};
    ready.assign(watches.size(), false);
    int r;
    do
        r = poll(p.data(), p.size(), timeout_ms);
    while (r < 0 && errno == EINTR);
    int count = 0;
    // poll skips a negative descriptor and gives it no events, so a -1 entry keeps its place and
    // the indexes of ready still match watches. A watch asking for neither direction can still be
    // reported for an error or hang-up.
    for (size_t i = 0; i < watches.size(); ++i)
        if (p[i].revents != 0) {
            ready[i] = true;
            ++count;
        }
    return count;
}

long descriptor_limit() {
    rlimit l{};
    // This is the soft limit, the one in force. 1048576 stands in when it is unlimited or cannot
    // be read.
    return getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur != RLIM_INFINITY ? static_cast<long>(l.rlim_cur) : 1L << 20;
}

long descriptors_open() {
    long n = 0;
    // Each open descriptor has an entry here; "." and ".." are passed over by their first
    // character. With 0, 1 and 2 open, the directory's own makes 4, and 3 is returned. The result
    // is 0 if the directory cannot be opened.
    if (DIR* d = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
        --n;   // the directory's own
    }
    return n;
}

long receive(int handle, char* buf, size_t size) {
    const ssize_t n = recv(handle, buf, size, MSG_DONTWAIT);
    if (n >= 0)
        return static_cast<long>(n);
    // An interrupted call counts as nothing there yet, so the caller just tries again after its
    // next wait.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return -1;
    return -2;
}

bool send_all(int handle, const std::string& data, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    // The deadline is set once, so the waits share one allowance rather than each getting the full
    // timeout.
    const auto end = clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process. A partial write moves done on: if 4000 of 10000 bytes are
        // taken, the next call starts at byte 4000.
        const ssize_t n = send(handle, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{handle, POLLOUT, 0};
        // The result is not needed: the next send shows whether there is room or an error, and the
        // time left is computed again if it takes nothing.
        poll(&p, 1, static_cast<int>(left));
    }
    return true;
}

long send_some(int handle, const char* data, size_t size) {
    const ssize_t n = send(handle, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0)
        return static_cast<long>(n);
    // A full buffer gives 0 here, unlike receive, where 0 means closed and -1 means try later.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

void close_handle(int handle) {
    if (handle >= 0)
        close(handle);
}

bool only_loopback(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0)
        return true;
    bool all = true;
    // One address outside the loopback range is enough for false, whatever the others are.
    for (const addrinfo* a = list; a; a = a->ai_next)
        all = all && is_loopback(a->ai_addr);
    freeaddrinfo(list);
    return all;
}

bool look_up(const std::string& host, std::vector<std::string>& addresses, std::string& error) {
    addresses.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, the resolver would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (const int r = getaddrinfo(host.c_str(), nullptr, &hints, &list); r != 0) {
        // EAI_SYSTEM only says that the cause is in errno, so the text is taken from there.
        error = r == EAI_SYSTEM ? std::generic_category().message(errno) : gai_strerror(r);
        return false;
    }
    for (const addrinfo* a = list; a; a = a->ai_next) {
        char text[NI_MAXHOST];
        // NI_NUMERICHOST formats the address without a reverse lookup. One that cannot be
        // formatted is left out, so the list may end up empty even though the lookup succeeded.
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            addresses.push_back(text);
    }
    freeaddrinfo(list);
    if (addresses.empty()) {
        error = "no address";
        return false;
    }
    return true;
}

bool numeric_address(const std::string& text) {
    in6_addr six;
    in_addr four;
    // Nothing is looked up, and the IPv4 form needs all four decimal parts: "127.1" is not
    // accepted.
    return inet_pton(AF_INET, text.c_str(), &four) == 1 || inet_pton(AF_INET6, text.c_str(), &six) == 1;
}

bool broken(int handle, std::string& reason) {
    reason.clear();
    pollfd p{handle, POLLIN, 0};
    // The three failure flags are reported without being asked for. POLLIN alone does not count,
    // so input waiting to be read is not taken for a break.
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLHUP | POLLERR | POLLNVAL)))
        return false;
    int error = 0;
    socklen_t len = sizeof error;
    // Reading SO_ERROR also clears it, so the reason should be kept from the first call: a later
    // one may still return true, but with an empty reason.
    if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error != 0)
        reason = std::generic_category().message(error);
    return true;
}

} // namespace net
