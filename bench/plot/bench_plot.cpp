// SPDX-License-Identifier: GPL-3.0-or-later
// zulctl plot's figures on a made log: a million readings 0.1 s apart (27.8 hours), about half
// of them in C.C. over a few hundred spans, a voltage with noise and rare spikes, a silence
// now and then; as CSV and as JSON Lines. For each form and each figure (SVG, PNG): the wall
// time and the peak RSS of zulctl, the figure's size, and for the SVG its elements and what
// rsvg-convert needs to draw it. Prints figures, asserts nothing.
//
//   bench_plot [--quick] [--rows N] [--zulctl PATH] [--keep]
//     --quick    100,000 rows (make bench-quick); also when ZULAN_BENCH_QUICK is set and not 0
//     --rows N   N rows
//     --zulctl   another zulctl to measure (an older build, say)
//     --keep     leave the logs and the figures in their folder (named at the end)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Run {
    int status = -1;
    double seconds = 0;
    long peak_kib = 0;   // the child's maximum resident set
};

// Runs argv with its output to /dev/null (stderr kept for a failure).
Run run(const std::vector<std::string>& argv) {
    Run r;
    std::fflush(stdout);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0)
            _exit(127);
        std::vector<char*> a;
        for (const auto& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid)
        return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.peak_kib = ru.ru_maxrss;
    return r;
}

// A small generator of its own, so that every run makes the same log.
struct Random {
    unsigned long long s = 0x2545F4914F6CDD1DULL;
    double next() {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        return static_cast<double>(s >> 11) / 9007199254740992.0;
    }
};

// The log as zulctl log writes it (protocol/RECORD's rows and notes).
void make_log(const std::string& path, long rows, bool json, long& cc_rows) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::perror(path.c_str());
        std::exit(1);
    }
    static char buf[1 << 20];
    std::setvbuf(f, buf, _IOFBF, sizeof buf);
    if (json)
        std::fputs("{\"program\":\"zulctl\",\"version\":\"1.0.0\",\"port\":\"/dev/ttyUSB0\",\"start\":"
                   "\"2026-12-24T10:00:00+01:00\",\"voltage_set_V\":12.0,\"current_set_A\":1.50,"
                   "\"voltage_max_V\":30.0,\"current_max_A\":3.00}\n",
                   f);
    else
        std::fputs("# zulctl 1.0.0\n# port /dev/ttyUSB0\n# start 2026-12-24T10:00:00+01:00\n"
                   "# set-point 12.0 V 1.50 A\n# limits 30.0 V 3.00 A\n"
                   "time_s,time_utc,voltage_V,current_A,power_W,mode,running,charge_Ah,energy_Wh\n",
                   f);
    Random rnd;
    bool cc = false;
    long span_left = 0;
    double charge = 0, energy = 0;
    cc_rows = 0;
    for (long k = 0, silent = 0; k < rows; ++k) {
        if (k > 0 && k % 97331 == 0) {   // a silence of 30 s now and then
            std::fprintf(f, json ? "{\"note\":\"no answer since %.3f s\"}\n" : "# no answer since %.3f s\n",
                         (k + silent) * 0.1 + 0.023);
            silent += 300;
        }
        const double t = (k + silent) * 0.1 + 0.023;
        if (span_left-- <= 0) {
            cc = !cc;
            span_left = 50 + static_cast<long>(rnd.next() * 5000);
        }
        double v = cc ? 9.0 + rnd.next() : 12.0 + 0.1 * static_cast<int>(rnd.next() * 3) - 0.1;
        if (rnd.next() < 2e-5)
            v = 24.0;   // a spike of one reading
        const double i = cc ? 1.50 : 0.60 + 0.01 * static_cast<int>(rnd.next() * 50);
        cc_rows += cc;
        charge += i * 0.1 / 3600;
        energy += v * i * 0.1 / 3600;
        const long ms = 23 + (k + silent) * 100;
        char utc[40];
        std::snprintf(utc, sizeof utc, "2026-12-24T%02ld:%02ld:%02ld.%03ldZ", (9 + ms / 3600000) % 24, ms / 60000 % 60,
                      ms / 1000 % 60, ms % 1000);
        if (json)
            std::fprintf(f,
                         "{\"time_s\":%.3f,\"time_utc\":\"%s\",\"voltage_V\":%.1f,\"current_A\":%.2f,\"power_W\":%.3f,"
                         "\"mode\":\"%s\",\"running\":false,\"charge_Ah\":%.6f,\"energy_Wh\":%.6f}\n",
                         t, utc, v, i, v * i, cc ? "CC" : "CV", charge, energy);
        else
            std::fprintf(f, "%.3f,%s,%.1f,%.2f,%.3f,%s,0,%.6f,%.6f\n", t, utc, v, i, v * i, cc ? "CC" : "CV", charge,
                         energy);
    }
    if (std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

int count_of(const std::string& text, const char* what) {
    int n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += std::strlen(what))
        ++n;
    return n;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool have_program(const char* name) {
    const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv) {
    const char* quick_env = std::getenv("ZULAN_BENCH_QUICK");
    bool quick = quick_env && *quick_env && std::strcmp(quick_env, "0") != 0;
    long rows = 0;
    std::string zulctl = ZULCTL_BIN;
    bool keep = false;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--quick")
            quick = true;
        else if (arg == "--rows" && a + 1 < argc)
            rows = std::atol(argv[++a]);
        else if (arg == "--zulctl" && a + 1 < argc)
            zulctl = argv[++a];
        else if (arg == "--keep")
            keep = true;
        else {
            std::fprintf(stderr, "usage: bench_plot [--quick] [--rows N] [--zulctl PATH] [--keep]\n");
            return 2;
        }
    }
    if (rows <= 0)
        rows = quick ? 100000 : 1000000;
    char dir_template[] = "/tmp/bench-plot-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) {
        std::perror("mkdtemp");
        return 1;
    }
    const bool rsvg = have_program("rsvg-convert");
    std::printf("zulctl plot, %ld rows 0.1 s apart (%s)\n", rows, zulctl.c_str());
    for (const bool json : {false, true}) {
        const std::string log = std::string(dir) + (json ? "/log.jsonl" : "/log.csv");
        long cc_rows = 0;
        make_log(log, rows, json, cc_rows);
        std::printf("%s log: %.1f MB, %ld rows in C.C.\n", json ? "JSON Lines" : "CSV",
                    static_cast<double>(fs::file_size(log)) / 1e6, cc_rows);
        for (const char* form : {"svg", "png"}) {
            const std::string out = std::string(dir) + "/plot-" + (json ? "json." : "csv.") + form;
            const Run r = run({zulctl, "plot", log, "-o", out});
            if (r.status != 0) {
                std::printf("  %s: zulctl plot failed (exit %d)\n", form, r.status);
                continue;
            }
            std::printf("  %s: %.2f s, peak RSS %.1f MB, file %.1f kB%s", form, r.seconds, r.peak_kib / 1024.0,
                        static_cast<double>(fs::file_size(out)) / 1e3, *form == 's' ? " (goal: under 3 MB)" : "");
            if (std::strcmp(form, "svg") == 0) {
                const std::string svg = slurp(out);
                std::printf(", %d rect, %d polyline, %d line", count_of(svg, "<rect "), count_of(svg, "<polyline "),
                            count_of(svg, "<line "));
                if (rsvg) {
                    const Run d = run({"rsvg-convert", "-o", std::string(dir) + "/rendered.png", out});
                    std::printf("; rsvg-convert %.2f s, peak RSS %.1f MB%s", d.seconds, d.peak_kib / 1024.0,
                                d.status == 0 ? "" : " (failed)");
                }
            }
            std::printf("\n");
        }
        std::error_code ec;
        if (!keep)
            fs::remove(log, ec);
    }
    std::error_code ec;
    if (keep)
        std::printf("the logs and the figures: %s\n", dir);
    else
        fs::remove_all(dir, ec);
    return 0;
}
