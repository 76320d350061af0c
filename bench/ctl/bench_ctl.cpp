// SPDX-License-Identifier: GPL-3.0-or-later
// zulctl's figures against zulsim on a pseudo-terminal at 9600 bit/s:
// - watch --interval 0: readings a second;
// - status, set, preset recall: the time of the whole command against the wire-and-wait
//   time of its commands (each byte out and its echo back at 9600 bit/s, then the fixed
//   waits), plus the probe;
// - serve with four clients asking MEASure:VOLTage? in a loop: the answer times and the
//   server's memory.
#include "bench/quick.h"
#include "sim/zulsim.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <poll.h>
#include <termios.h>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Runs zulctl with args; its stdout (and stderr when asked) as text.
struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child start(const std::vector<std::string>& args, bool stderr_too) {
    int p[2];
    if (pipe(p) != 0)
        std::exit(1);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(p[1], stderr_too ? 2 : 1);
        if (!stderr_too) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
        }
        close(p[0]);
        close(p[1]);
        std::vector<char*> argv{const_cast<char*>(ZULCTL_BIN)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(ZULCTL_BIN, argv.data());
        _exit(127);
    }
    close(p[1]);
    c.out = p[0];
    return c;
}

std::string run(const std::vector<std::string>& args, double& took) {
    const auto t0 = clock_type::now();
    Child c = start(args, false);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(c.out);
    int status = 0;
    waitpid(c.pid, &status, 0);
    took = seconds_since(t0);
    return text;
}

// Wire-and-wait time of one command at 9600 bit/s: every byte out and its echo back, then
// the command's fixed wait and its waits after each line.
constexpr double byte_s = 10.0 / 9600;
struct Command {
    const char* name;
    int bytes;
    double wait_s;
};
double wire(std::initializer_list<Command> cmds) {
    double s = 0;
    for (const auto& c : cmds)
        s += 2 * c.bytes * byte_s + c.wait_s;
    return s;
}
const Command SESS{"SESS", 5, 0.008}, ENDS{"ENDS", 5, 0.008}, GETD{"GETD", 5, 0.020}, GMAX{"GMAX", 5, 0.020},
    GEEP{"GEEP", 5, 0.050 + 3 * 0.020}, VOLT{"VOLT", 8, 0.010}, CURR{"CURR", 8, 0.015}, RUNM{"RUNM", 6, 0.050};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

long status_kb(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(in, l);)
        if (l.rfind(key, 0) == 0)
            return std::atol(l.c_str() + std::strlen(key));
    return -1;
}

int connect_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int serving_port(const Child& server) {
    std::string said;
    char buf[512];
    for (;;) {
        const ssize_t n = read(server.out, buf, sizeof buf);
        if (n <= 0)
            return 0;
        said.append(buf, static_cast<size_t>(n));
        const size_t at = said.find("serving SCPI on 127.0.0.1:");
        if (at != std::string::npos && said.find('\n', at) != std::string::npos)
            return std::atoi(said.c_str() + at + std::strlen("serving SCPI on 127.0.0.1:"));
    }
}

// serve under abuse: 16 idle sockets (every slot of the default --max-clients: each later
// client is taken in place of one idle longer than the idle time, 1 s here), a newline flood
// and a client that never reads (its lines: line), beside one honest client asking
// MEASure:VOLTage? for 10 s. Its answer times and the server's memory.
void abuse(const std::string& port, const std::string& line, const char* goal) {
    Child server = start({"--port", port, "serve", "--listen", "127.0.0.1:0", "--idle-timeout", "1"}, true);
    const int tcp_port = serving_port(server);
    if (!tcp_port) {
        std::fprintf(stderr, "serve did not start\n");
        return;
    }
    std::vector<int> idle;
    for (int i = 0; i < 16; ++i)
        idle.push_back(connect_loopback(tcp_port));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::atomic<bool> done{false};
    std::atomic<size_t> flooded{0}, unread{0};
    std::thread flood([&] {
        const int f = connect_loopback(tcp_port);
        const std::string chunk(64 * 1024, '\n');
        while (!done.load()) {
            pollfd p{f, POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = send(f, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                flooded += static_cast<size_t>(n);
            else if (errno != EAGAIN)
                break;
        }
        close(f);
    });
    std::thread non_reader([&] {
        // A working client is never closed; should it be, it connects again.
        std::string q;
        for (int i = 0; i < 1000; ++i)
            q += line + "\n";
        while (!done.load()) {
            const int f = connect_loopback(tcp_port);
            const int small = 4096;
            setsockopt(f, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            while (!done.load()) {
                pollfd p{f, POLLOUT, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                const ssize_t n = send(f, q.data(), q.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    unread += static_cast<size_t>(n);
                else if (errno != EAGAIN)
                    break;
            }
            close(f);
        }
    });
    const int h = connect_loopback(tcp_port);
    const int one = 1;
    setsockopt(h, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<double> times;
    long rss_max = 0;
    const auto end = clock_type::now() + std::chrono::seconds(bench::full_or_quick(10, 2));
    char in[256];
    while (clock_type::now() < end) {
        const auto t0 = clock_type::now();
        if (write(h, "MEASure:VOLTage?\n", 17) != 17)
            break;
        std::string answer;
        while (answer.find('\n') == std::string::npos) {
            const ssize_t n = read(h, in, sizeof in);
            if (n <= 0)
                break;
            answer.append(in, static_cast<size_t>(n));
        }
        if (answer.find('\n') == std::string::npos)
            break;
        times.push_back(seconds_since(t0));
        rss_max = std::max(rss_max, status_kb(server.pid, "VmRSS:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done.store(true);
    flood.join();
    non_reader.join();
    const long hwm = status_kb(server.pid, "VmHWM:");
    kill(server.pid, SIGINT);
    int status = 0;
    waitpid(server.pid, &status, 0);
    for (int fd : idle)
        close(fd);
    close(h);
    std::printf("serve under a %.0f MB newline flood, a non-reader (%.0f MB of %s unread) and 16 idle "
                "sockets: honest MEAS:VOLT? %zu answers, median %.1f ms, 99th %.1f ms (%s), max %.1f ms; "
                "RSS up to %.1f MB, peak %.1f MB (goal < 20)\n",
                flooded.load() / 1e6, unread.load() / 1e6, line.substr(0, 24).c_str(), times.size(), median(times) * 1000,
                percentile(times, 0.99) * 1000, goal, percentile(times, 1.0) * 1000, rss_max / 1024.0, hwm / 1024.0);
}

// The pty round trip beyond the line: one byte written to a supply of its own and its echo
// read back, against the 2.08 ms the line takes (the byte out and its echo back). What is
// above it is the program's side, the kernel's and the simulated supply's thread: each
// sent byte of a command pays it once.
void round_trip() {
    zulsim::Options o;
    o.keep_log = false;
    zulsim::Simulator sim(o);
    std::string error;
    if (!sim.start(error))
        return;
    const int fd = open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0)
        return;
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    tcsetattr(fd, TCSANOW, &t);
    std::vector<double> times;
    for (int i = 0; i < 200; ++i) {
        const auto t0 = clock_type::now();
        if (write(fd, "x", 1) != 1)
            break;
        pollfd p{fd, POLLIN, 0};
        char c;
        if (poll(&p, 1, 100) != 1 || read(fd, &c, 1) != 1)
            break;
        times.push_back(seconds_since(t0));
    }
    close(fd);
    sim.stop();
    std::printf("pty round trip of one byte and its echo: median %.2f ms, 90th %.2f ms (the line: %.2f ms; "
                "above it %.2f ms a sent byte)\n",
                median(times) * 1000, percentile(times, 0.9) * 1000, 2 * byte_s * 1000,
                (median(times) - 2 * byte_s) * 1000);
}

// One answer line to line, or "" when none came within 10 s.
std::string ask(int fd, const std::string& line) {
    const std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
        return "";
    std::string answer;
    char in[256];
    const auto t0 = clock_type::now();
    while (answer.find('\n') == std::string::npos && seconds_since(t0) < 10) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = read(fd, in, sizeof in);
        if (n <= 0)
            break;
        answer.append(in, static_cast<size_t>(n));
    }
    return answer.substr(0, answer.find('\n'));
}

// serve and a supply that is silent: from right after the probe (its own supply), and
// fallen silent mid-session. The first MEAS:VOLT? (which tries the supply) and the next
// ten (from what is known), with what they answered.
void silent(zulsim::Simulator& sim) {
    for (int mid_session = 0; mid_session < 2; ++mid_session) {
        zulsim::Options o;
        o.silent_after = 1;
        zulsim::Simulator after_probe(o);
        std::string error;
        if (!mid_session && !after_probe.start(error))
            return;
        const std::string port = mid_session ? sim.path() : after_probe.path();
        Child server = start({"--port", port, "serve", "--listen", "127.0.0.1:0"}, true);
        const int tcp_port = serving_port(server);
        const int c = tcp_port ? connect_loopback(tcp_port) : -1;
        if (c >= 0) {
            if (mid_session) {
                ask(c, "MEAS:VOLT?");
                sim.set_drop_echo(1.0);
                for (const char* cmd : {"GETD", "GEEP"})
                    sim.answer(cmd, "");
            }
            // Mid-session: the last reading just old, so the question finds the supply being
            // tried (or tries it). After the probe: the supply due to be tried again.
            std::this_thread::sleep_for(std::chrono::milliseconds(mid_session ? 200 : 2500));
            auto t0 = clock_type::now();
            const std::string first = ask(c, "MEAS:VOLT?;:SYST:ERR?");
            const double first_s = seconds_since(t0);
            std::vector<double> later;
            std::string last;
            for (int i = 0; i < 10; ++i) {
                t0 = clock_type::now();
                last = ask(c, "MEAS:VOLT?");
                later.push_back(seconds_since(t0));
            }
            std::printf("serve, a supply silent %s: the first MEAS:VOLT? %.2f s (goal <= 1.5) \"%s\"; the next ten "
                        "median %.1f ms, max %.1f ms \"%s\"\n",
                        mid_session ? "since mid-session" : "from right after the probe", first_s, first.c_str(),
                        median(later) * 1000, percentile(later, 1.0) * 1000, last.c_str());
            close(c);
        }
        kill(server.pid, SIGINT);
        int status = 0;
        waitpid(server.pid, &status, 0);
        close(server.out);
        if (mid_session) {
            sim.set_drop_echo(0);
            sim.forget_answers();
        } else {
            after_probe.stop();
        }
    }
}

bool send_all(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The commands the supply received, from its log.
std::vector<std::string> wire_commands(const zulsim::Simulator& sim) {
    std::vector<std::string> out;
    std::string line;
    for (char c : sim.received()) {
        if (c == '\r') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

// serve as a transaction server: 200 settings and *OPC? in one send (all on the wire, in
// order, against their wire floor: each byte out and its echo back); two clients' compound
// lines sent at the same moment (whole on the wire in every trial).
void transactions(zulsim::Simulator& sim) {
    Child server = start({"--port", sim.path(), "serve", "--listen", "127.0.0.1:0"}, true);
    const int tcp_port = serving_port(server);
    const int c = tcp_port ? connect_loopback(tcp_port) : -1;
    const int d = tcp_port ? connect_loopback(tcp_port) : -1;
    if (c < 0 || d < 0) {
        std::fprintf(stderr, "serve did not start\n");
        return;
    }
    const int n = bench::full_or_quick(200, 40);
    std::string lines;
    std::vector<std::string> want;
    for (int i = 0; i < n; ++i) {
        char v[32], code[16];
        std::snprintf(v, sizeof v, "VOLT %d.%d\n", 1 + i % 200 / 10, i % 10);
        std::snprintf(code, sizeof code, "VOLT%03d", 10 + i % 200);
        lines += v;
        want.push_back(code);
    }
    ask(c, "*OPC?");
    sim.clear_log();
    const auto t0 = clock_type::now();
    send_all(c, lines + "*OPC?\n");
    const std::string opc = ask(c, "");   // the *OPC? answer: one line
    const double took = seconds_since(t0);
    std::vector<std::string> volts;
    for (const auto& w : wire_commands(sim))
        if (w.rfind("VOLT", 0) == 0)
            volts.push_back(w);
    const double floor = n * 2 * 8 * byte_s;
    std::printf("serve, %d settings and *OPC? in one send: %zu on the wire%s, *OPC? \"%s\" after %.2f s; wire floor "
                "%.2f s, ratio %.2f (goal <= 1.2)\n",
                n, volts.size(), volts == want ? " in order" : " NOT ALL IN ORDER", opc.c_str(), took, floor,
                took / floor);
    const int trials = bench::full_or_quick(50, 10);
    int whole = 0;
    for (int t = 0; t < trials; ++t) {
        sim.clear_log();
        std::atomic<bool> go{false};
        std::thread ta([&] {
            while (!go.load()) {
            }
            send_all(c, "CURR 0.10;VOLT 20\n*OPC?\n");
        });
        std::thread tb([&] {
            while (!go.load()) {
            }
            send_all(d, "VOLT 1;CURR 2.00\n*OPC?\n");
        });
        go.store(true);
        ta.join();
        tb.join();
        ask(c, "");
        ask(d, "");
        std::vector<std::string> w;
        for (const auto& x : wire_commands(sim))
            if (x.rfind("VOLT", 0) == 0 || x.rfind("CURR", 0) == 0)
                w.push_back(x);
        const std::vector<std::string> a_first = {"CURR010", "VOLT200", "VOLT010", "CURR200"};
        const std::vector<std::string> b_first = {"VOLT010", "CURR200", "CURR010", "VOLT200"};
        whole += w == a_first || w == b_first;
    }
    std::printf("serve, two clients' compound lines at the same moment: whole on the wire in %d of %d trials (goal: all)\n",
                whole, trials);
    close(c);
    close(d);
    kill(server.pid, SIGINT);
    int status = 0;
    waitpid(server.pid, &status, 0);
    close(server.out);
}

// serve --metrics with a supply that falls silent, and a service manager's watchdog of 2 s:
// scrape times while the supply does not answer, and the gaps between the watchdog's pings.
void silent_scrapes(zulsim::Simulator& sim) {
    char dir[] = "/tmp/bench-ctl-XXXXXX";
    if (!mkdtemp(dir))
        return;
    const std::string socket_path = std::string(dir) + "/notify";
    const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return;
    setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
    setenv("WATCHDOG_USEC", "2000000", 1);
    int metrics_port = 0;
    {
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
        metrics_port = ntohs(a.sin_port);
        close(probe);
    }
    Child server = start({"--port", sim.path(), "serve", "--listen", "127.0.0.1:0", "--metrics",
                          std::to_string(metrics_port)}, true);
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    if (!serving_port(server)) {
        std::fprintf(stderr, "serve did not start\n");
        return;
    }
    std::atomic<bool> done{false};
    std::vector<double> pings;
    std::thread watchdog([&] {
        const auto t0 = clock_type::now();
        char b[256];
        while (!done.load()) {
            pollfd p{notify, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = recv(notify, b, sizeof b - 1, 0);
            if (n > 0 && std::string(b, static_cast<size_t>(n)).find("WATCHDOG=1") != std::string::npos)
                pings.push_back(seconds_since(t0));
        }
    });
    sim.set_drop_echo(1.0);
    for (const char* cmd : {"GETD", "GEEP"})
        sim.answer(cmd, "");
    std::vector<double> scrapes;
    const auto end = clock_type::now() + std::chrono::seconds(bench::full_or_quick(8, 3));
    while (clock_type::now() < end) {
        const int h = connect_loopback(metrics_port);
        const auto t0 = clock_type::now();
        const std::string get = "GET /metrics HTTP/1.0\r\n\r\n";
        send_all(h, get);
        char b[4096];
        while (read(h, b, sizeof b) > 0) {
        }
        scrapes.push_back(seconds_since(t0));
        close(h);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done.store(true);
    watchdog.join();
    sim.set_drop_echo(0);
    sim.forget_answers();
    kill(server.pid, SIGINT);
    int status = 0;
    waitpid(server.pid, &status, 0);
    close(server.out);
    close(notify);
    unlink(socket_path.c_str());
    rmdir(dir);
    double gap = 0;
    for (size_t i = 1; i < pings.size(); ++i)
        gap = std::max(gap, pings[i] - pings[i - 1]);
    std::printf("serve --metrics, a supply silent: %zu scrapes, median %.1f ms, 99th %.1f ms (goal <= 5); the "
                "watchdog's %zu pings at most %.2f s apart (goal <= 1.0, half its 2 s)\n",
                scrapes.size(), median(scrapes) * 1000, percentile(scrapes, 0.99) * 1000, pings.size(), gap);
}

} // namespace

int main() {
    zulsim::Options o;
    zulsim::Simulator sim(o);
    std::string error;
    if (!sim.start(error)) {
        std::fprintf(stderr, "zulsim: %s\n", error.c_str());
        return 1;
    }
    const std::string port = sim.path();
    double took = 0;

    // watch --interval 0
    const std::string lines = run({"--port", port, "--json", "watch", "--interval", "0", "--duration",
                                   bench::full_or_quick("5", "1")}, took);
    std::vector<double> ts;
    for (size_t at = 0; (at = lines.find("\"t\":", at)) != std::string::npos; at += 4)
        ts.push_back(std::atof(lines.c_str() + at + 4));
    const double rate = ts.size() > 1 ? (ts.size() - 1) / (ts.back() - ts.front()) : 0;
    std::printf("watch --interval 0: %.1f readings/s over %zu readings (goal >= 25; one GETD at the line's "
                "limit %.1f ms)\n", rate, ts.size(), wire({GETD}) * 1000);

    // Single commands, the best of five runs each.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        double wire_s;
    };
    const std::vector<Case> cases = {
        {"status", {"status"}, wire({SESS, GETD, GEEP, ENDS})},
        {"set", {"set", "--voltage", "12.5", "--current", "0.5"}, wire({SESS, VOLT, CURR, ENDS})},
        {"preset recall", {"preset", "recall", "2"}, wire({SESS, RUNM, ENDS})},
    };
    const double probe = wire({GMAX});
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--port", port};
        args.insert(args.end(), c.args.begin(), c.args.end());
        double best = 1e9;
        size_t bytes = 0;
        for (int k = 0; k < bench::full_or_quick(5, 1); ++k) {
            sim.clear_log();
            run(args, took);
            best = std::min(best, took);
            bytes = sim.received().size() + sim.sent().size();
        }
        // The wire floor: every byte on the line once, each way (a sent byte and its echo
        // 2.08 ms, a reply byte 1.04 ms), the probe included.
        const double floor = bytes * byte_s;
        const double allowed = 1.15 * c.wire_s + probe;
        std::printf("%-14s %6.1f ms; wire-and-wait %6.1f ms + probe %4.1f ms; ratio %.2f (goal <= 1.15)%s; "
                    "wire floor %5.1f ms (%zu bytes), ratio %.2f (goal <= 1.3)\n",
                    c.name, best * 1000, c.wire_s * 1000, probe * 1000, (best - probe) / c.wire_s,
                    best <= allowed ? "" : "  OVER", floor * 1000, bytes, best / floor);
    }

    round_trip();

    // serve, four clients.
    Child server = start({"--port", port, "serve", "--listen", "127.0.0.1:0"}, true);
    std::string said;
    int tcp_port = 0;
    char buf[512];
    while (!tcp_port) {
        const ssize_t n = read(server.out, buf, sizeof buf);
        if (n <= 0)
            break;
        said.append(buf, static_cast<size_t>(n));
        const size_t at = said.find("serving SCPI on 127.0.0.1:");
        if (at != std::string::npos && said.find('\n', at) != std::string::npos)
            tcp_port = std::atoi(said.c_str() + at + std::strlen("serving SCPI on 127.0.0.1:"));
    }
    if (!tcp_port) {
        std::fprintf(stderr, "serve did not start: %s\n", said.c_str());
        return 1;
    }
    constexpr int clients = 4;
    const double run_s = bench::full_or_quick(8.0, 2.0);
    std::vector<std::vector<double>> times(clients);
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k)
        threads.emplace_back([&, k] {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(tcp_port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                return;
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const auto end = clock_type::now() + std::chrono::duration<double>(run_s);
            char in[256];
            while (clock_type::now() < end) {
                const auto t0 = clock_type::now();
                if (write(fd, "MEASure:VOLTage?\n", 17) != 17)
                    break;
                std::string answer;
                while (answer.find('\n') == std::string::npos) {
                    const ssize_t n = read(fd, in, sizeof in);
                    if (n <= 0)
                        return;
                    answer.append(in, static_cast<size_t>(n));
                }
                times[k].push_back(seconds_since(t0));
            }
            close(fd);
        });
    for (auto& t : threads)
        t.join();
    const long rss = status_kb(server.pid, "VmHWM:");
    kill(server.pid, SIGINT);
    int status = 0;
    waitpid(server.pid, &status, 0);
    std::vector<double> all;
    for (const auto& t : times)
        all.insert(all.end(), t.begin(), t.end());
    std::printf("serve, %d clients, %.0f s: %zu answers; median %.1f ms (goal <= 50), 90th %.1f ms, "
                "max %.1f ms; peak memory %.1f MB (goal < 10)\n",
                clients, run_s, all.size(), median(all) * 1000, percentile(all, 0.9) * 1000,
                percentile(all, 1.0) * 1000, rss / 1024.0);
    abuse(port, "MEAS:VOLT?", "goal <= 25");
    // A client whose legal lines each hold the supply for long: served in turn with the
    // honest one, one line each. A line reaches the supply whole, so a question that needs
    // the supply (its reading gone stale meanwhile) waits for the line under way: about
    // 0.7 s for nineteen recalls and set-point reads.
    std::string heavy;
    for (int i = 0; i < 19; ++i)   // 246 bytes: within the line bound
        heavy += std::string(i ? ";" : "") + "*RCL 1;VOLT?";
    abuse(port, heavy, "a line under way holds the supply up to 0.8 s");
    silent(sim);
    transactions(sim);
    silent_scrapes(sim);
    sim.stop();
    return 0;
}
