// SPDX-License-Identifier: GPL-3.0-or-later
// bench_ui: the zulan binary against the simulated supply at 9600 bit/s, as an operator sees
// it. Prints: start-up from the port answer to the first presented main screen; the time from
// a key or a click to the presented change while no exchange is under way; status polls per
// second and CPU share at the main menu and under a dialog; each typed key's time to its
// presented change at 20 keys/s; peak memory with the window and headless. The window figures need DISPLAY (make bench runs this under Xvfb); without it only
// the headless ones are printed.
#include "bench/quick.h"
#include "sim/zulsim.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using steady = std::chrono::steady_clock;

double ms_since(steady::time_point t) {
    return std::chrono::duration<double, std::milli>(steady::now() - t).count();
}
void sleep_ms(double ms) { std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms)); }

// The program under measurement, with its standard input held open for the port answer.
class Zulan {
public:
    Zulan(const std::string& port, const std::vector<std::string>& extra) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC))
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> args = {ZULAN_BIN, "--com1", port};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, ZULAN_BIN, &fa, nullptr, argv.data(), environ) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Zulan() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        close(in_);
        close(out_);
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Waits for the port question; false when the program ended first.
    bool wait_prompt() {
        std::string seen;
        char c;
        while (seen.find("(1,2) - ") == std::string::npos) {
            if (read(out_, &c, 1) != 1)
                return false;
            seen += c;
        }
        return true;
    }
    void answer(const char* text) {
        if (write(in_, text, std::strlen(text)) < 0)
            std::perror("bench_ui: answer");
    }
    int wait_exit(double timeout_s) {
        const auto t0 = steady::now();
        while (ms_since(t0) < timeout_s * 1000) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            sleep_ms(5);
        }
        return -2;
    }

    // CPU time of the process so far, in seconds: the scheduler's run time of each thread
    // (nanoseconds; /proc/PID/stat counts 10 ms ticks, which is 0.1 % of a core over 10 s).
    // A thread that has ended is not counted; zulan's threads live as long as it does.
    double cpu_seconds() const {
        const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
        double ns = 0;
        bool any = false;
        if (DIR* d = opendir(dir.c_str())) {
            while (const dirent* e = readdir(d)) {
                if (e->d_name[0] == '.')
                    continue;
                std::ifstream f(dir + "/" + e->d_name + "/schedstat");
                double run = 0;
                if (f >> run) {
                    ns += run;
                    any = true;
                }
            }
            closedir(d);
        }
        if (any)
            return ns / 1e9;
        std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), {});
        const auto close_paren = s.rfind(')');
        if (close_paren == std::string::npos)
            return 0;
        std::istringstream rest(s.substr(close_paren + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::atof(field.c_str());
            if (i == 15) stime = std::atof(field.c_str());
        }
        return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    // Peak resident memory so far, in MB.
    double peak_mb() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(f, line);)
            if (line.rfind("VmHWM:", 0) == 0)
                return std::atof(line.c_str() + 6) / 1024.0;
        return 0;
    }

private:
    pid_t pid_ = 0;
    int in_ = -1, out_ = -1;
};

// The commands the supply received, counted by text.
int count_received(const zulsim::Simulator& sim, const std::string& text) {
    const std::string all = sim.received();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++n;
    return n;
}

bool wait_received(const zulsim::Simulator& sim, const std::string& text, double timeout_s) {
    const auto t0 = steady::now();
    while (ms_since(t0) < timeout_s * 1000) {
        if (sim.received().find(text) != std::string::npos)
            return true;
        sleep_ms(2);
    }
    return false;
}

// Waits until a status poll has just ended (its GETD received and answered), so that the next
// input meets a program with no exchange under way.
void wait_between_polls(const zulsim::Simulator& sim) {
    const int n = count_received(sim, "GETD\r");
    const auto t0 = steady::now();
    while (count_received(sim, "GETD\r") == n && ms_since(t0) < 2000)
        sleep_ms(0.5);
    sleep_ms(45);   // the 20 ms wait and the drain of that GETD are over
}

// The real window on the X server, watched pixel by pixel; input goes in through XTEST.
class Screen {
public:
    bool open() {
        // A window found while it is being replaced may be gone by the next request.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_)
            return false;
        void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
        if (xtst) {
            fake_key_ = reinterpret_cast<FakeKey>(dlsym(xtst, "XTestFakeKeyEvent"));
            fake_button_ = reinterpret_cast<FakeButton>(dlsym(xtst, "XTestFakeButtonEvent"));
            fake_motion_ = reinterpret_cast<FakeMotion>(dlsym(xtst, "XTestFakeMotionEvent"));
        }
        return fake_key_ && fake_button_ && fake_motion_;
    }
    ~Screen() {
        if (dpy_)
            XCloseDisplay(dpy_);
    }

    // Finds the program's window (named ZULAN); false after timeout_s.
    bool find_window(double timeout_s) {
        const auto t0 = steady::now();
        while (ms_since(t0) < timeout_s * 1000) {
            win_ = search(DefaultRootWindow(dpy_));
            if (win_) {
                XWindowAttributes a;
                if (XGetWindowAttributes(dpy_, win_, &a) && a.map_state == IsViewable) {
                    Window child;
                    XTranslateCoordinates(dpy_, win_, DefaultRootWindow(dpy_), 0, 0, &ox_, &oy_, &child);
                    return true;
                }
            }
            sleep_ms(1);
        }
        return false;
    }

    // The RGB (0xRRGGBB) of the program's screen pixel (x, y); ~0 when it cannot be read.
    unsigned long pixel(int x, int y) {
        XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), ox_ + x, oy_ + y, 1, 1, AllPlanes, ZPixmap);
        if (!img)
            return ~0UL;
        const unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
        XDestroyImage(img);
        return p;
    }
    // A hash of the program's screen rectangle; 0 when it cannot be read.
    unsigned long area(int x, int y, int w, int h) {
        XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), ox_ + x, oy_ + y, w, h, AllPlanes, ZPixmap);
        if (!img)
            return 0;
        unsigned long hash = 1469598103934665603UL;
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                hash = (hash ^ (XGetPixel(img, i, j) & 0xFFFFFF)) * 1099511628211UL;
        XDestroyImage(img);
        return hash;
    }
    // Waits until pixel (x, y) is `rgb` (want true) or is not (want false); ms, or -1.
    double until(int x, int y, unsigned long rgb, bool want, steady::time_point t0, double timeout_ms = 3000) {
        while (ms_since(t0) < timeout_ms) {
            if ((pixel(x, y) == rgb) == want)
                return ms_since(t0);
            sleep_ms(0.2);
        }
        return -1;
    }

    void key(const char* keysym_name, const char* modifier = nullptr) {
        unsigned mod = modifier ? XKeysymToKeycode(dpy_, XStringToKeysym(modifier)) : 0;
        unsigned k = XKeysymToKeycode(dpy_, XStringToKeysym(keysym_name));
        if (mod) fake_key_(dpy_, mod, True, 0);
        fake_key_(dpy_, k, True, 0);
        fake_key_(dpy_, k, False, 0);
        if (mod) fake_key_(dpy_, mod, False, 0);
        XFlush(dpy_);
    }
    void move(int x, int y) {
        fake_motion_(dpy_, -1, ox_ + x, oy_ + y, 0);
        XFlush(dpy_);
    }
    void click() {
        fake_button_(dpy_, 1, True, 0);
        fake_button_(dpy_, 1, False, 0);
        XFlush(dpy_);
    }
    void focus() {
        XRaiseWindow(dpy_, win_);
        XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
        XSync(dpy_, False);
    }

private:
    using FakeKey = int (*)(Display*, unsigned, int, unsigned long);
    using FakeButton = int (*)(Display*, unsigned, int, unsigned long);
    using FakeMotion = int (*)(Display*, int, int, int, unsigned long);

    Window search(Window w) {
        char* name = nullptr;
        if (XFetchName(dpy_, w, &name) && name) {
            const bool match = std::strcmp(name, "ZULAN") == 0;
            XFree(name);
            if (match)
                return w;
        }
        Window root, parent, *kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy_, w, &root, &parent, &kids, &n))
            return 0;
        Window found = 0;
        for (unsigned i = 0; i < n && !found; ++i)
            found = search(kids[i]);
        if (kids)
            XFree(kids);
        return found;
    }

    Display* dpy_ = nullptr;
    Window win_ = 0;
    int ox_ = 0, oy_ = 0;
    FakeKey fake_key_ = nullptr;
    FakeButton fake_button_ = nullptr;
    FakeMotion fake_motion_ = nullptr;
};

constexpr unsigned long BLUE = 0x0000AA;       // the desktop
constexpr unsigned long DARK_GREY = 0x555555;  // the C.V. mark's dot

struct Stats {
    std::vector<double> v;
    void add(double x) { if (x >= 0) v.push_back(x); }
    void print(const char* what, int tries, int target_ms = 20) {
        if (v.empty()) {
            std::printf("%-44s no change seen in %d tries\n", what, tries);
            return;
        }
        std::sort(v.begin(), v.end());
        std::printf("%-44s median %.1f ms, max %.1f ms (%zu of %d tries; target <= %d ms)\n", what,
                    v[v.size() / 2], v.back(), v.size(), tries, target_ms);
    }
};

// Text typed into the File Save dialog's name field at 20 keys a second, capitals with Shift
// held as a person holds it: the time from each character's key to its presented change.
// Opens the program editor and its Save dialog from the main menu and leaves both again.
void typing_figures(Screen& x) {
    x.key("r", "Alt_L");
    sleep_ms(300);
    x.key("Down");
    sleep_ms(100);
    x.key("Return");
    sleep_ms(1500);
    x.move(410, 310);   // the editor's Save
    sleep_ms(100);
    x.click();
    sleep_ms(1500);
    x.move(310, 230);   // the name field
    sleep_ms(100);
    x.click();
    sleep_ms(300);
    // Backspace on an empty field beeps, and the beep holds the program: never one too many.
    const auto erase = [&x](size_t n) {
        for (size_t i = 0; i < n; ++i) {
            x.key("BackSpace");
            sleep_ms(50);
        }
        sleep_ms(300);
    };
    erase(std::strlen("default"));   // the name the dialog opens with
    // Words of at most the field's eight characters, each typed and then erased.
    const char* const words[] = {"ZulRun", "BenchPs", "VoltAmp", "CvCcSet", "MemNine"};
    Stats all, capitals;
    int keys = 0, capital_keys = 0;
    const auto period = std::chrono::milliseconds(50);   // 20 keys a second
    for (const char* word : words) {
        if (bench::quick() && word != words[0])
            break;
        auto next = steady::now();
        for (const char* c = word; *c; ++c) {
            std::this_thread::sleep_until(next);
            next += period;
            const unsigned long before = x.area(296, 222, 75, 17);
            const bool capital = *c >= 'A' && *c <= 'Z';
            const char name[2] = {static_cast<char>(capital ? *c - 'A' + 'a' : *c), 0};
            const auto t0 = steady::now();
            x.key(name, capital ? "Shift_L" : nullptr);
            ++keys;
            capital_keys += capital;
            double seen = -1;
            while (ms_since(t0) < 500) {
                if (x.area(296, 222, 75, 17) != before) {
                    seen = ms_since(t0);
                    break;
                }
                sleep_ms(0.2);
            }
            all.add(seen);
            if (capital)
                capitals.add(seen);
        }
        erase(std::strlen(word));
    }
    all.print("typing, key to presented change (20 keys/s):", keys, 50);
    capitals.print("typing, capitals (Shift held):", capital_keys, 50);
    x.move(350, 275);   // Cancel
    sleep_ms(100);
    x.click();
    sleep_ms(1000);
    x.move(410, 250);   // the editor's Close
    sleep_ms(100);
    x.click();
    sleep_ms(1000);
}

// Polls per second and CPU share over `seconds` of whatever the program is doing now.
void poll_rate(const char* where, const zulsim::Simulator& sim, const Zulan& z, double seconds) {
    const int n0 = count_received(sim, "GETD\r");
    const double c0 = z.cpu_seconds();
    const auto t0 = steady::now();
    sleep_ms(seconds * 1000);
    const double wall = ms_since(t0) / 1000;
    const int polls = count_received(sim, "GETD\r") - n0;
    std::printf("%-44s %.1f polls/s, CPU %.2f %% of a core\n", where, polls / wall,
                100 * (z.cpu_seconds() - c0) / wall);
}

int window_figures(double seconds) {
    zulsim::Simulator sim({});
    std::string error;
    if (!sim.start(error)) {
        std::fprintf(stderr, "bench_ui: simulator: %s\n", error.c_str());
        return 1;
    }
    Screen x;
    if (!x.open()) {
        std::fprintf(stderr, "bench_ui: no X display or no XTEST\n");
        return 1;
    }
    Zulan z(sim.path(), {"--display=window", "--scale=1"});
    if (!z.started() || !z.wait_prompt()) {
        std::fprintf(stderr, "bench_ui: zulan did not start\n");
        return 1;
    }
    const auto answered = steady::now();
    z.answer("1\n");
    if (!x.find_window(10)) {
        std::fprintf(stderr, "bench_ui: no ZULAN window\n");
        return 1;
    }
    const double first_screen = x.until(555, 132, DARK_GREY, true, answered, 10000);
    std::printf("%-44s %.0f ms (target <= 700 ms)\n", "start-up, port answer to main screen:", first_screen);
    wait_received(sim, "SESS\r", 10);
    x.find_window(10);
    x.focus();
    sleep_ms(500);

    // Key: Alt+R opens the Remote menu, Esc closes it; the watched pixel lies in "Setting".
    const int tries = bench::full_or_quick(15, 3);
    Stats open_key, close_key, open_click, close_click;
    for (int i = 0; i < tries; ++i) {
        wait_between_polls(sim);
        auto t0 = steady::now();
        x.key("r", "Alt_L");
        open_key.add(x.until(80, 44, BLUE, false, t0));
        wait_between_polls(sim);
        t0 = steady::now();
        x.key("Escape");
        close_key.add(x.until(80, 44, BLUE, true, t0));
    }
    // Click: on the title the menu opens (and stays open); on the desktop it closes.
    for (int i = 0; i < tries; ++i) {
        x.move(30, 5);
        wait_between_polls(sim);
        auto t0 = steady::now();
        x.click();
        open_click.add(x.until(80, 44, BLUE, false, t0));
        x.move(300, 300);
        wait_between_polls(sim);
        t0 = steady::now();
        x.click();
        close_click.add(x.until(80, 44, BLUE, true, t0));
    }
    open_key.print("key to presented change (Alt+R opens):", tries);
    close_key.print("key to presented change (Esc closes):", tries);
    open_click.print("click to presented change (menu opens):", tries);
    close_click.print("click to presented change (menu closes):", tries);

    sleep_ms(300);
    poll_rate("at the main menu:", sim, z, seconds);
    // Under the Setting dialog (Alt+R, S); Cancel afterwards.
    x.key("r", "Alt_L");
    sleep_ms(300);
    x.key("s");
    sleep_ms(1500);
    poll_rate("under the Setting dialog:", sim, z, seconds);
    x.move(344, 275);
    sleep_ms(100);
    x.click();
    sleep_ms(1500);
    typing_figures(x);

    std::printf("%-44s %.1f MB (target < 40 MB)\n", "peak memory with the window:", z.peak_mb());
    x.key("Escape");
    const int rc = z.wait_exit(10);
    if (rc != 0)
        std::fprintf(stderr, "bench_ui: zulan ended with %d\n", rc);
    return 0;
}

int headless_figures() {
    zulsim::Simulator sim({});
    std::string error;
    if (!sim.start(error)) {
        std::fprintf(stderr, "bench_ui: simulator: %s\n", error.c_str());
        return 1;
    }
    // Headless takes a script: one that only waits, so that the program idles at its menu.
    char script[] = "/tmp/bench_ui-XXXXXX";
    const int fd = mkstemp(script);
    if (fd < 0 || write(fd, "wait 600000\n", 12) != 12)
        return 1;
    close(fd);
    Zulan z(sim.path(), {"--display=headless", "--script", script});
    if (!z.started() || !z.wait_prompt())
        return 1;
    const auto answered = steady::now();
    z.answer("1\n");
    wait_received(sim, "SESS\r", 10);
    std::printf("%-44s %.0f ms\n", "headless start-up, port answer to SESS:", ms_since(answered));
    sleep_ms(3000);
    std::printf("%-44s %.1f MB (target < 10 MB)\n", "peak memory headless:", z.peak_mb());
    kill(z.pid(), SIGTERM);
    z.wait_exit(10);
    unlink(script);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : bench::full_or_quick(10.0, 1.0);
    int rc = 0;
    if (std::getenv("DISPLAY"))
        rc |= window_figures(seconds);
    else
        std::printf("no DISPLAY: the window figures are skipped (make bench runs under Xvfb)\n");
    rc |= headless_figures();
    return rc;
}
