// SPDX-License-Identifier: GPL-3.0-or-later
// program get, put, run and stop; program files as .zul (the format ZULAN writes) or .csv
// (step,voltage_V,current_A,minutes,seconds).
#include "ctl/cmd/commands.h"

#include "ctl/cmd/link.h"
#include "ctl/say.h"
#include "ctl/stored.h"
#include "ctl/value.h"
#include "protocol/CHECKS.h"
#include "protocol/PROGFILE.h"
#include "protocol/RECORD.h"
#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>


namespace {

const char csv_columns[] = "step,voltage_V,current_A,minutes,seconds";

// A limit as the code a value is held to: the supply's, or the widest before the probe.
int limit_code(const Limits& l, int type) {
    const int code = type == 1 ? static_cast<int>(l.volts * 10 + 0.5) : static_cast<int>(l.amperes * 100 + 0.5);
    return code > 0 ? code : 999;
}

bool ends_with(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool is_zul(const std::string& f) { return ends_with(f, ".zul") || ends_with(f, ".ZUL"); }
bool is_csv(const std::string& f) { return ends_with(f, ".csv") || ends_with(f, ".CSV"); }

// Fields split at commas, blanks around each removed; a blank inside a field stays, and
// makes it no number.
std::vector<std::string> split_csv(const std::string& line) {
    std::vector<std::string> f(1);
    for (char c : line) {
        if (c == ',')
            f.emplace_back();
        else
            f.back() += c;
    }
    for (auto& field : f) {
        const size_t a = field.find_first_not_of(" \t");
        const size_t b = field.find_last_not_of(" \t");
        field = a == std::string::npos ? "" : field.substr(a, b - a + 1);
    }
    return f;
}

// The CSV form: the column row, then ten rows for steps 1 to 10 in order. Every value is
// checked with the Setting dialog's and the editor's checks. 0, or 1 with why filled.
int load_csv(const char* name, ProgRec& out, ProgFileRefusal& why, const Limits& limits) {
    why = {};
    FILE* f = std::fopen(name, "rb");
    if (!f) {
        why.reason = std::strerror(errno);
        return 1;
    }
    ProgRec read = out;
    int line_no = 0, step = 0;
    bool header = false, failed = false;
    std::string line;
    for (;;) {
        line.clear();
        int c;
        while ((c = std::fgetc(f)) != EOF && c != '\n')
            if (line.size() < 200)
                line += static_cast<char>(c);
        if (c == EOF && line.empty())
            break;
        ++line_no;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (!header) {
            if (line != csv_columns) {
                why = {line_no, line, std::string("the first row must be ") + csv_columns};
                failed = true;
                break;
            }
            header = true;
            continue;
        }
        const auto fields = split_csv(line);
        if (step == 10) {
            why = {line_no, line, "more than ten steps"};
            failed = true;
            break;
        }
        if (fields.size() != 5 || fields[0] != std::to_string(step + 1)) {
            why = {line_no, line, "not step " + std::to_string(step + 1) + " with four values"};
            failed = true;
            break;
        }
        static const char* const what[4] = {"voltage", "current", "minutes", "seconds"};
        char* slot[4] = {read.volt[step], read.curr[step], read.min[step], read.sec[step]};
        for (int k = 0; k < 4 && !failed; ++k) {
            const std::string& v = fields[k + 1];
            // One grammar and one rounding for every value; a current of 0 is what the
            // supply keeps in steps it was never given.
            std::string code, reason;
            bool ok;
            if (k < 2) {
                char c[4] = {};
                long zero = 1;
                ok = (k == 1 && whole_number(v, 0, zero) && zero == 0) ||
                     check_value(v, k + 1, limit_code(limits, k + 1), c, reason);
                code = ok ? (c[0] ? std::string(c) : std::string("000")) : "";
            } else {
                long n = 0;
                ok = whole_number(v, k == 2 ? 99 : 59, n);
                if (ok)
                    code = value::code_text(static_cast<int>(n)).substr(1);
                else
                    reason = std::string(what[k]) + " " + v + " is not " + (k == 2 ? "0-99" : "0-59");
            }
            if (!ok) {
                why = {line_no, v, reason};
                failed = true;
                break;
            }
            std::memcpy(slot[k], code.c_str(), code.size() + 1);
        }
        if (failed)
            break;
        ++step;
    }
    const bool read_error = std::ferror(f) != 0;
    std::fclose(f);
    if (read_error) {
        why = {0, "", std::strerror(EIO)};
        return 1;
    }
    if (failed)
        return 1;
    if (step < 10) {
        why = {line_no, "", header ? "only " + std::to_string(step) + " of ten steps"
                                   : std::string("no ") + csv_columns + " row"};
        return 1;
    }
    out = read;
    return 0;
}

int load_file(const std::string& file, ProgRec& out, const Limits& limits) {
    ProgFileRefusal why;
    const int r = is_zul(file) ? load_prog_file(file.c_str(), out, why, limits) : load_csv(file.c_str(), out, why, limits);
    if (r == 0)
        return 0;
    if (why.line == 0)
        fail(EXIT_REFUSED, file + ": " + why.reason + "; nothing sent");
    else if (why.value.empty())
        fail(EXIT_REFUSED, file + ": line " + std::to_string(why.line) + ": " + why.reason + "; nothing sent");
    else
        fail(EXIT_REFUSED, file + ": line " + std::to_string(why.line) + ": \"" + why.value + "\": " + why.reason +
                               "; nothing sent");
    return 1;
}

// Reads FILE twice: for its form before the port is opened (widest codes), then against
// the supply's limits. EXIT_DONE with the supply's ProgData filled, else the exit code.
int precheck_file(const std::string& file) {
    if (!is_zul(file) && !is_csv(file))
        return usage_error(file + ": a program file ends in .zul or .csv");
    ProgRec p{};
    return load_file(file, p, Limits{99.9f, 9.99f}) ? EXIT_REFUSED : EXIT_DONE;
}

int put_checked(const std::string& file, Supply& z) {
    ProgRec p{};
    if (load_file(file, p, Limits{z.VMAX, z.CMAX}))
        return EXIT_REFUSED;
    z.ProgData = p;
    return EXIT_DONE;
}

// PROP for every step, ending early when a step is not echoed or a signal asks to stop.
// The steps written (0 to 10) in written; true when all ten were.
bool send_program(Session& s, int& written) {
    Supply& z = s.supply();
    // One download: a supply that turns out to have come back gets none of it.
    z.begin_sequence();
    for (written = 0; written < 10; ++written) {
        if (s.stopping() || z.PROP(written) != EXCHANGE_OK)
            break;
    }
    z.end_sequence();
    return written == 10;
}

std::string steps_said(int written) {
    if (written == 0)
        return "no step written";
    if (written == 10)
        return "steps 0-9 written";
    return "steps 0-" + std::to_string(written - 1) + " written, " + std::to_string(written) + "-9 not";
}

// The step the supply did not take (last_exchange), said with what was written: exit 1, or
// 4 for a step beyond the limits of a supply that came back with others (never sent).
int program_not_taken(int written, int16_t e) {
    const std::string step = "PROP" + std::to_string(written);
    if (e == EXCHANGE_NO_ECHO)
        return fail(EXIT_LOST, "the supply did not answer " + step + ": " + steps_said(written));
    return fail(e == EXCHANGE_NOT_SENT ? EXIT_REFUSED : EXIT_LOST,
                step + ": " + exchange_failure(e) + ": " + steps_said(written));
}

int write_csv(const std::string& file, const ProgRec& prog) {
    // Written beside the old file and renamed over it, as program files are.
    const std::string tmp = file + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wbx");
    if (!f)
        return errno ? errno : EIO;
    bool ok = std::fprintf(f, "%s\n", csv_columns) > 0;
    for (int i = 0; i < 10 && ok; ++i)
        ok = std::fprintf(f, "%d,%.1f,%.2f,%s,%s\n", i + 1, volts(prog.volt[i]), amperes(prog.curr[i]),
                          prog.min[i], prog.sec[i]) > 0;
    ok = std::fflush(f) == 0 && ok;
    const int e = errno ? errno : EIO;
    ok = std::fclose(f) == 0 && ok;
    if (ok && std::rename(tmp.c_str(), file.c_str()) == 0)
        return 0;
    std::remove(tmp.c_str());
    return e;
}

int program_get(const Args& a) {
    const std::string file = a.words.size() > 1 ? a.words[1] : "";
    if (!file.empty() && !is_zul(file) && !is_csv(file))
        return usage_error(file + ": a program file ends in .zul or .csv");
    Session s(a);
    if (const int r = s.start())
        return r;
    Supply& z = s.supply();
    const ProgRec& prog = z.ProgData;
    std::string why;
    const bool read = read_program(z, why);
    if (s.stopping())
        return s.end(EXIT_DONE);
    if (!read)
        return s.end(fail(EXIT_LOST, "GETP: " + why + "; the supply's program was not read, nothing written"));
    if (file.empty()) {
        bool ok = true;
        if (a.json) {
            for (int i = 0; i < 10 && ok; ++i) {
                char b[160];
                std::snprintf(b, sizeof b,
                              "{\"step\":%d,\"voltage_V\":%.1f,\"current_A\":%.2f,\"minutes\":%d,\"seconds\":%d}",
                              i + 1, volts(prog.volt[i]), amperes(prog.curr[i]), std::atoi(prog.min[i]),
                              std::atoi(prog.sec[i]));
                ok = put_line(b);
            }
        } else {
            ok = put_line("step  voltage_V  current_A  minutes  seconds");
            for (int i = 0; i < 10 && ok; ++i) {
                char b[128];
                std::snprintf(b, sizeof b, "%4d  %9.1f  %9.2f  %7s  %7s", i + 1, volts(prog.volt[i]),
                              amperes(prog.curr[i]), prog.min[i], prog.sec[i]);
                ok = put_line(b);
            }
        }
        return s.end(ok ? EXIT_DONE : unwritten_code());
    }
    const int e = is_zul(file) ? (write_prog_file(file.c_str(), prog) ? (errno ? errno : EIO) : 0)
                               : write_csv(file, prog);
    if (e)
        return s.end(fail(EXIT_LOST, file + ": " + std::strerror(e)));
    if (a.json && !put_line("{\"file\":" + json_string(file) + ",\"steps\":10}"))
        return s.end(unwritten_code());
    return s.end(EXIT_DONE);
}

// --follow: readings until the supply says the run is over; Ctrl-C sends STOP first.
int follow_run(const Args& a, Session& s) {
    Supply& z = s.supply();
    const double start = steady_now();
    bool seen_running = false;
    int misses = 0;
    for (;;) {
        if (s.stopping()) {
            if (z.STOP() != EXCHANGE_OK)
                return s.end(fail(EXIT_LOST, "the supply did not answer STOP: the program may still run"));
            note("stopped");
            return s.end(EXIT_DONE);
        }
        if (take_reading(z, 1)) {
            misses = 0;
            const double t = steady_now() - start;
            // Nobody reads the run any more: it is stopped, not left running unseen.
            if (!put_line(a.json ? reading_json(z, unix_now()) : reading_text(z, t))) {
                z.STOP();
                return s.end(unwritten_code());
            }
            if (z.NormData.mode >= 2)
                seen_running = true;
            else if (seen_running || t > 2)
                break;
        } else if (z.device_lost() || ++misses > 50) {
            return s.end(fail(EXIT_LOST, "no reading from the supply during the run"));
        }
        nap(0.25);
    }
    return s.end(EXIT_DONE);
}

} // namespace

int cmd_program(const Args& a) {
    const std::string& what = a.words[0];
    if (what == "get")
        return program_get(a);
    if (what == "put" || what == "run") {
        const std::string file = a.words.size() > 1 ? a.words[1] : "";
        if (what == "put" && file.empty())
            return usage_error("program put: needs FILE");
        if (!file.empty())
            if (const int r = precheck_file(file))
                return r;
        Session s(a);
        if (const int r = s.open())
            return r;
        if (!file.empty())
            if (const int r = put_checked(file, s.supply()))
                return r;
        if (!s.begin())
            return s.end(EXIT_LOST);
        if (!file.empty()) {
            int written = 0;
            if (!send_program(s, written)) {
                if (s.stopping()) {
                    s.left_undone(steps_said(written));
                    return s.end(EXIT_DONE);
                }
                return s.end(program_not_taken(written, s.supply().last_exchange));
            }
        }
        if (what == "put")
            return s.end(put_line(a.json ? "{\"file\":" + json_string(file) + ",\"steps\":10}"
                                         : file + ": steps 0-9 written")
                             ? EXIT_DONE
                             : unwritten_code());
        if (s.stopping())
            return s.end(EXIT_DONE);
        Supply& z = s.supply();
        const char cycles = static_cast<char>('0' + a.cycles);
        if (const int16_t r = z.RUNP(cycles); r != EXCHANGE_OK) {
            // Something may have started (a wrong echo is the supply hearing other bytes):
            // it is stopped.
            if (r != EXCHANGE_NO_ECHO)
                z.STOP();
            return s.end(fail(EXIT_LOST, r == EXCHANGE_NO_ECHO ? std::string("the supply did not answer RUNP") + cycles +
                                                                      "; the program may not run"
                                                                : std::string("RUNP") + cycles + ": " + exchange_failure(r) +
                                                                      "; STOP sent, the program does not run"));
        }
        s.run_started();
        if (a.follow) {
            s.stop_ends_normally();
            return follow_run(a, s);
        }
        return s.end(put_line(a.json ? "{\"running\":true,\"cycles\":" + std::to_string(a.cycles) + "}"
                                     : "program running, " + (a.cycles ? std::to_string(a.cycles) + " cycles"
                                                                        : std::string("until stopped")))
                         ? EXIT_DONE
                         : unwritten_code());
    }
    if (what == "stop") {
        if (a.words.size() != 1)
            return usage_error("program stop: unexpected word " + a.words[1]);
        Session s(a);
        if (const int r = s.start())
            return r;
        if (const int16_t r = s.supply().STOP(); r != EXCHANGE_OK)
            return s.end(fail(EXIT_LOST, r == EXCHANGE_NO_ECHO ? std::string("the supply did not answer STOP")
                                                               : std::string("STOP: ") + exchange_failure(r) +
                                                                     " (three times): the program may still run"));
        return s.end(put_line(a.json ? "{\"running\":false}" : "program stopped") ? EXIT_DONE : unwritten_code());
    }
    return usage_error("program " + what + ": not get, put, run or stop");
}

int program_from_csv(const std::string& text, ProgRec& out, std::string& why, const Limits& limits) {
    // The file's own reader, so a table from elsewhere is held to what a .csv file is.
    std::string path;
    FILE* f = files::create_temporary("zulctl-program-", path);
    if (!f) {
        why = std::strerror(errno);
        return 1;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fclose(f) == 0;
    ProgFileRefusal refusal;
    ProgRec read{};
    const int r = written ? load_csv(path.c_str(), read, refusal, limits) : 1;
    std::remove(path.c_str());
    if (!written) {
        why = "the program could not be staged";
        return 1;
    }
    if (r) {
        // A step's row is named by its step, as a table that sends it numbers it; any other
        // line by its number.
        std::string row;
        std::istringstream lines(text);
        for (int n = 0; n < refusal.line && std::getline(lines, row);)
            ++n;
        const std::string step = refusal.line > 1 ? split_csv(row)[0] : "";
        const bool is_step = !step.empty() && step.find_first_not_of("0123456789") == std::string::npos &&
                             std::stoi(step.substr(0, 3)) >= 1 && std::stoi(step.substr(0, 3)) <= 10;
        why = is_step ? "step " + step + ": " : refusal.line ? "line " + std::to_string(refusal.line) + ": " : "";
        if (!refusal.value.empty())
            why += "\"" + refusal.value.substr(0, 32) + "\": ";
        why += refusal.reason;
        return 1;
    }
    out = read;
    return 0;
}
