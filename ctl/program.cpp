// program get, put, run and stop; program files as .zul (the format ZULAN writes) or .csv
// (step,voltage_V,current_A,minutes,seconds).
#include "ctl/commands.h"

#include "ctl/link.h"
#include "protocol/CHECKS.h"
#include "protocol/COMPORT.h"
#include "protocol/PROGFILE.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// The same text is the row load_csv demands and the row write_csv writes, so the two must change
// together.
const char csv_columns[] = "step,voltage_V,current_A,minutes,seconds";

bool ends_with(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Only all-small or all-capital endings count: "a.Zul" is neither form, and the callers refuse it.
bool is_zul(const std::string& f) { return ends_with(f, ".zul") || ends_with(f, ".ZUL"); }
bool is_csv(const std::string& f) { return ends_with(f, ".csv") || ends_with(f, ".CSV"); }

// Starts with one empty field, so n commas give n + 1 fields. Blanks are dropped and quotes have
// no meaning: "1, 12.0,,5,0" gives five fields with the third empty, which plain_number later
// refuses.
std::vector<std::string> split_csv(const std::string& line) {
    std::vector<std::string> f(1);
    for (char c : line) {
        if (c == ',')
            f.emplace_back();
        else if (c != ' ' && c != '\t')
            f.back() += c;
    }
    return f;
}

// The CSV form: the column row, then ten rows for steps 1 to 10 in order. Every value is
// checked with the Setting dialog's and the editor's checks. 0, or 1 with why filled.
int load_csv(const char* name, ProgRec& out, ProgFileRefusal& why) {
    why = {};
    FILE* f = std::fopen(name, "rb");
    if (!f) {
        why.reason = std::strerror(errno);
        return 1;
    }
    // Filled in place of out, so a refused file leaves the caller's record as it was.
    ProgRec read = out;
    int line_no = 0, step = 0;
    bool header = false, failed = false;
    std::string line;
    for (;;) {
        line.clear();
        int c;
        // Characters past 200 are dropped but still read up to the line's end, so an overlong line
        // counts as one and the line numbers in messages stay right.
        while ((c = std::fgetc(f)) != EOF && c != '\n')
            if (line.size() < 200)
                line += static_cast<char>(c);
        // A last line without a newline is still handled; the next round then finds the end with
        // nothing read.
        if (c == EOF && line.empty())
            break;
        ++line_no;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // The row is compared as a whole before any splitting, so blanks after its commas are
        // refused although data rows may have them.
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
        // Tested before the row is looked at, since step is also the index into the record's
        // ten-entry arrays and must stay below 10 there.
        if (step == 10) {
            why = {line_no, line, "more than ten steps"};
            failed = true;
            break;
        }
        // The step number is compared as text: the third data row must begin with "3", and "03" is
        // refused.
        if (fields.size() != 5 || fields[0] != std::to_string(step + 1)) {
            why = {line_no, line, "not step " + std::to_string(step + 1) + " with four values"};
            failed = true;
            break;
        }
        static const char* const what[4] = {"voltage", "current", "minutes", "seconds"};
        static const StepField step_field[4] = {STEP_VOLT, STEP_CURR, STEP_MIN, STEP_SEC};
        char* slot[4] = {read.volt[step], read.curr[step], read.min[step], read.sec[step]};
        // k runs over voltage, current, minutes and seconds. The first two may have a point and
        // end as three-digit codes; the last two are whole numbers of two digits.
        for (int k = 0; k < 4 && !failed; ++k) {
            const std::string& v = fields[k + 1];
            // Brought to its field's form by the dialogs' checks, then held to what Run
            // sends (a current of 0 is what the supply keeps in steps it was never given).
            char text[24] = {};
            // plain_number goes first because it also bounds the length: at most 12 characters are
            // then copied into the 24 zeroed bytes.
            bool ok = plain_number(v, k < 2);
            if (ok) {
                std::memcpy(text, v.data(), v.size());
                // A current of zero goes round checking, which has a smallest current, and gets
                // one fixed text however it was typed, "0" or "0.000".
                if (k == 1 && std::atof(text) == 0)
                    std::strcpy(text, "0.00");
                else
                    ok = (k < 2 ? checking(text, k == 0 ? CHECK_VOLT : CHECK_CURR)
                                : checking_time(text, k == 2 ? CHECK_MIN : CHECK_SEC)) == 0;
                ok = ok && step_text_fails(text, step_field[k]) == 0;
            }
            if (!ok) {
                why = {line_no, v, k < 2 ? why_refused(v, k + 1)
                                         : std::string(what[k]) + " " + v + " is not " +
                                               (k == 2 ? "0-99" : "0-59")};
                failed = true;
                break;
            }
            if (k < 2)
                add_del_dot(text, k == 0 ? VOLT_TEXT_TO_CODE : CURR_TEXT_TO_CODE);
            // Three characters for a code or two for a time, then the zero that ends the text;
            // program_complete counts on these lengths.
            std::memcpy(slot[k], text, k < 2 ? 3 : 2);
            slot[k][k < 2 ? 3 : 2] = 0;
        }
        if (failed)
            break;
        ++step;
    }
    // fgetc gives EOF for a read error too, so without this test a failing disk would be told as a
    // file with too few steps. It must be asked before fclose ends the stream.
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

int load_file(const std::string& file, ProgRec& out) {
    ProgFileRefusal why;
    const int r = is_zul(file) ? load_prog_file(file.c_str(), out, why) : load_csv(file.c_str(), out, why);
    if (r == 0)
        return 0;
    if (why.line == 0)
        std::fprintf(stderr, "zulctl: %s: %s; nothing sent\n", file.c_str(), why.reason.c_str());
    else if (why.value.empty())
        std::fprintf(stderr, "zulctl: %s: line %d: %s; nothing sent\n", file.c_str(), why.line,
                     why.reason.c_str());
    else
        std::fprintf(stderr, "zulctl: %s: line %d: \"%s\": %s; nothing sent\n", file.c_str(), why.line,
                     why.value.c_str(), why.reason.c_str());
    return 1;
}

// Reads FILE twice: for its form before the port is opened (widest codes), then against
// the supply's limits. EXIT_DONE with ProgData filled, else the exit code.
int precheck_file(const std::string& file) {
    if (!is_zul(file) && !is_csv(file))
        return usage_error(file + ": a program file ends in .zul or .csv");
    // The largest values three digits can hold, 99.9 V and 9.99 A, stand in while the supply's own
    // limits are not yet known. They are cleared afterwards, so this must run before
    // open_and_probe, which fills the real ones.
    VMAX = 99.9f;
    CMAX = 9.99f;
    ProgRec p{};
    const int r = load_file(file, p);
    VMAX = CMAX = 0;
    return r ? EXIT_REFUSED : EXIT_DONE;
}

// Needs the limits from open_and_probe. ProgData is replaced only by a program that passed whole.
int put_checked(const std::string& file) {
    ProgRec p{};
    if (load_file(file, p))
        return EXIT_REFUSED;
    ProgData = p;
    return EXIT_DONE;
}

// The ten steps; false (after one line on stderr naming the step) at the first the supply
// did not take: the rest is not sent, nor is the program run.
bool send_program() {
    for (int i = 0; i < 10; ++i)
        if (const int16_t e = PROP(i); e != EXCHANGE_OK) {
            // PROP counts from 0, so the file's step 4 is named PROP3 here.
            std::fprintf(stderr, "zulctl: PROP%d: %s\n", i, exchange_failure(e));
            return false;
        }
    return true;
}

// Works because program_get clears ProgData before GETP: a field that did not arrive has length 0
// and not an older value.
bool program_complete() {
    for (int i = 0; i < 10; ++i)
        if (std::strlen(ProgData.volt[i]) != 3 || std::strlen(ProgData.curr[i]) != 3 ||
            std::strlen(ProgData.min[i]) != 2 || std::strlen(ProgData.sec[i]) != 2)
            return false;
    return true;
}

int write_csv(const std::string& file) {
    // Written beside the old file and renamed over it, as program files are.
    const std::string tmp = file + ".tmp";
    // The x in the mode makes the open fail when the .tmp file is already there, so another file
    // is not overwritten.
    FILE* f = std::fopen(tmp.c_str(), "wbx");
    if (!f)
        return errno ? errno : EIO;
    bool ok = std::fprintf(f, "%s\n", csv_columns) > 0;
    for (int i = 0; i < 10 && ok; ++i)
        ok = std::fprintf(f, "%d,%.1f,%.2f,%s,%s\n", i + 1, volts(ProgData.volt[i]),
                          amperes(ProgData.curr[i]), ProgData.min[i], ProgData.sec[i]) > 0;
    // Flushing brings out a full disk before the rename. The call stands left of && so that it
    // runs even after a failed row, and fclose below does so for the same reason.
    ok = std::fflush(f) == 0 && ok;
    const int e = errno ? errno : EIO;
    ok = std::fclose(f) == 0 && ok;
    if (ok && std::rename(tmp.c_str(), file.c_str()) == 0)
        return 0;
    std::remove(tmp.c_str());
    return e;
}

// The file name is checked before the port is opened, and the file is written only once the whole
// program has come back, so a broken exchange leaves an existing file alone.
int program_get(const Args& a) {
    const std::string file = a.words.size() > 1 ? a.words[1] : "";
    if (!file.empty() && !is_zul(file) && !is_csv(file))
        return usage_error(file + ": a program file ends in .zul or .csv");
    if (const int r = open_and_probe(a))
        return r;
    begin_session();
    std::memset(&ProgData, 0, sizeof ProgData);
    GETP();
    if (!program_complete()) {
        std::fprintf(stderr, "zulctl: the supply's program did not come back whole; nothing written\n");
        return end_session(a, EXIT_LOST);
    }
    if (file.empty()) {
        std::printf("step  voltage_V  current_A  minutes  seconds\n");
        for (int i = 0; i < 10; ++i)
            std::printf("%4d  %9.1f  %9.2f  %7s  %7s\n", i + 1, volts(ProgData.volt[i]),
                        amperes(ProgData.curr[i]), ProgData.min[i], ProgData.sec[i]);
    } else {
        // Both writers are brought to one form here: 0 for success, else an errno number for
        // strerror.
        const int e = is_zul(file) ? (write_prog_file(file.c_str()) ? (errno ? errno : EIO) : 0) : write_csv(file);
        if (e) {
            std::fprintf(stderr, "zulctl: %s: %s\n", file.c_str(), std::strerror(e));
            return end_session(a, EXIT_LOST);
        }
    }
    return end_session(a, EXIT_DONE);
}

// --follow: readings until the supply says the run is over; Ctrl-C sends STOP first.
int follow_run(const Args& a) {
    catch_stop(true);
    const double start = steady_now();
    // Right after RUNP a reading may not show the run yet. One without a running program therefore
    // ends the loop only once a run was seen or more than 2 s have passed, which also covers a run
    // that was never seen.
    bool seen_running = false;
    int misses = 0;
    for (;;) {
        if (stop_requested()) {
            STOP();
            std::fprintf(stderr, "zulctl: stopped\n");
            break;
        }
        // A single try, so that a stop asked meanwhile is acted on soon.
        if (take_reading(1)) {
            misses = 0;
            const double t = steady_now() - start;
            if (!put_line(a.json ? reading_json(unix_now()) : reading_text(t))) {
                // Nobody reads the run any more: it is stopped, not left running unseen.
                STOP();
                catch_stop(false);
                return end_session(a, EXIT_LOST);
            }
            if (NormData.mode >= 2)
                seen_running = true;
            else if (seen_running || t > 2)
                break;
        } else if (device_lost() || ++misses > 50) {
            std::fprintf(stderr, "zulctl: no reading from the supply during the run\n");
            catch_stop(false);
            return end_session(a, EXIT_LOST);
        }
        // The result is not needed: a stop cuts the nap short and the top of the loop sends STOP.
        nap(0.25);
    }
    catch_stop(false);
    return end_session(a, EXIT_DONE);
}

} // namespace

// Needs at least one word in a.words. For put and run the file is read before the port is opened
// and again against the real limits, both before begin_session, so a refused file returns without
// a session to end.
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
        if (const int r = open_and_probe(a))
            return r;
        if (!file.empty())
            if (const int r = put_checked(file))
                return r;
        begin_session();
        // run without FILE skips this and starts the program the supply already holds.
        if (!file.empty() && !send_program())
            return end_session(a, EXIT_LOST);
        if (what == "put")
            return end_session(a, EXIT_DONE);
        // The count goes out as one character, 3 as '3', so cycles must lie between 0 and 9.
        RUNP(static_cast<char>('0' + a.cycles));
        return a.follow ? follow_run(a) : end_session(a, EXIT_DONE);
    }
    if (what == "stop") {
        if (a.words.size() != 1)
            return usage_error("program stop: unexpected word " + a.words[1]);
        if (const int r = open_and_probe(a))
            return r;
        begin_session();
        STOP();
        return end_session(a, EXIT_DONE);
    }
    return usage_error("program " + what + ": not get, put, run or stop");
}

int program_from_csv(const std::string& text, ProgRec& out, std::string& why) {
    // The file's own reader, so a table from elsewhere is held to what a .csv file is.
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/zulctl-program-XXXXXX";
    // mkstemp writes the name it chose over the six X's, so path must be writable and holds the
    // real name from here on.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        why = std::strerror(errno);
        return 1;
    }
    // A short write counts as failed, since a cut table could otherwise be refused for a reason
    // that is not in the text.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    ProgFileRefusal refusal;
    ProgRec read{};
    const int r = written ? load_csv(path.c_str(), read, refusal) : 1;
    // Removed before any result is looked at, so no outcome leaves the staged file behind.
    std::remove(path.c_str());
    if (!written) {
        why = "the program could not be staged";
        return 1;
    }
    if (r) {
        why = refusal.line ? "line " + std::to_string(refusal.line) + ": " : "";
        if (!refusal.value.empty())
            why += "\"" + refusal.value.substr(0, 32) + "\": ";
        why += refusal.reason;
        return 1;
    }
    out = read;
    return 0;
}
