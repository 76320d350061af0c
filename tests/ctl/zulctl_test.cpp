// SPDX-License-Identifier: GPL-3.0-or-later
// zulctl against the simulated supply on a pseudo-terminal: each command's bytes on the wire
// (read from the supply's log), its output and its exit code; the faults (an adapter pulled
// and plugged back during log, junk on the line, SIGINT, a full disk); and zulan --log.
#include "tests/support/files.h"
#include "tests/support/ports.h"
#include "tests/support/run_zulan.h"
#include "tests/support/shown_on_failure.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/time_limit.h"


#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using test_support::TempDir;

using test_support::RunOptions;
using test_support::RunResult;
using test_support::shown;
using test_support::SimSupply;
using test_support::connect_to;
using test_support::free_port;

// Takes the options by value, so a caller can use one RunOptions for several runs. Whatever stood
// in o.args is replaced by args.
RunResult zulctl(const std::vector<std::string>& args, RunOptions o = {}) {
    o.args = args;
    // A timeout of 60 is read as "not chosen" and becomes 30 s, so a caller asking for exactly 60
    // gets 30 as well. Other values pass through, such as the 40 of the full disk test.
    if (o.timeout_s == 60)
        o.timeout_s = 30;
    return test_support::run_program(ZULCTL_BIN, o);
}

RunResult zulctl_on(SimSupply& sim, std::vector<std::string> args, RunOptions o = {}) {
    // The port goes in front of the caller's words, where the options common to all commands
    // stand: {"set", "--voltage", "5"} becomes --port PATH set --voltage 5.
    args.insert(args.begin(), {"--port", sim.path()});
    return zulctl(args, o);
}

using test_support::lines_of;

// The command lines the supply received, without the status polls.
std::vector<std::string> commands(const SimSupply& sim, bool polls = false) {
    // Splits the received bytes at each CR. Bytes after the last CR are dropped, so
    // "GMAX\rGETD\rEN" gives just GMAX when polls is false. Tests that care about half a command
    // or a stray byte compare received() instead.
    std::vector<std::string> out;
    std::string cur;
    for (char c : sim.received()) {
        if (c != '\r') {
            cur += c;
            continue;
        }
        if (polls || (cur != "GETD" && cur != "GEEP"))
            out.push_back(cur);
        cur.clear();
    }
    return out;
}

using Words = std::vector<std::string>;

// ---------------------------------------------------------------------------------------
// The command line

TEST(ZulctlUsage, ABadCommandLineIsOneStderrLineAndExitCode2) {
    // Code 2 marks a mistake in the words of the command line, apart from 3 for no supply, 4 for a
    // refused value and 5 for a port that cannot be opened. No case names a usable port, so the
    // mistake has to be found before the port matters.
    const std::vector<Words> cases = {
        {},
        {"frob"},
        {"--frob", "status"},
        {"status", "--voltage", "5"},   // an option of set
        {"set"},                        // neither value
        {"--port"},
        {"watch", "--interval", "-1"},
        {"watch", "--count", "0"},
        {"program", "run", "--cycles", "10"},
        {"preset", "recall", "0"},
        {"preset", "set", "1", "5"},
        {"program", "get", "x.txt"},
        {"serve", "--listen", "5025"},
        {"status", "extra"},
        {"--sim-load", "5", "status"},   // without --simulate
    };
    for (const auto& c : cases) {
        std::string shown_args;
        for (const auto& w : c)
            shown_args += w + " ";
        const auto r = zulctl(c);
        EXPECT_EQ(r.exit_code, 2) << shown_args;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << shown_args << r.err;
        EXPECT_NE(r.err.find("try --help"), std::string::npos) << shown_args << r.err;
        EXPECT_EQ(r.out, "") << shown_args;
    }
}

// With --json every line zulctl writes is JSON: the help, the version, usage errors, the
// errors of the port, of plot and of serve's front ends, and the notes beside an output.
TEST(ZulctlUsage, WithJsonEveryLineIsJson) {
    struct Case {
        Words args;
        int exit_code;
        const char* out;   // regular expressions of the whole output
        const char* err;
    };
    const std::vector<Case> cases = {
        {{"--json", "--version"}, 0,
         "\\{\"program\":\"zulctl\",\"version\":\"[0-9.]+\",\"license\":\"GPL-3\\.0-or-later\",\"notice\":\"Copyright "
         "\\(C\\) [^\"]*\\\\u000aLicense [^\"]*\\\\u000aThere is NO WARRANTY, to the extent permitted by law\\.\"\\}\n",
         ""},
        {{"--version", "--json"}, 0, "\\{\"program\":\"zulctl\",\"version\":.*\\}\n", ""},
        {{"--json", "--help"}, 0,
         "\\{\"usage\":\"zulctl \\[--port PATH\\] [^\"]*\",\"about\":\"[^\"]*\",\"commands\":\\[\\{\"synopsis\":\"status\".*"
         "\\{\"synopsis\":\"plot LOG -o FILE\\.svg\\|FILE\\.png\",\"help\":\"[^\"]*\"\\}.*\\],\"options\":\\[.*"
         "\\{\"option\":\"--port\",\"value\":\"PATH\".*\\{\"option\":\"--json\",\"help\":\"print JSON[^\"]*\"\\}.*\\],"
         "\"exit_status\":\\{\"0\":\"done\",\"1\":\"device lost\",.*\"5\":\"device cannot be opened\"\\}\\}\n",
         ""},
        {{"--json", "frob"}, 2, "", "\\{\"error\":\"frob: unknown command; try --help\",\"exit_code\":2\\}\n"},
        {{"status", "--json", "--frob"}, 2, "", "\\{\"error\":\"--frob: unknown option; try --help\",\"exit_code\":2\\}\n"},
        {{"plot", "--json", "no-such-log.csv", "-o", "x.svg"}, 5, "",
         "\\{\"error\":\"no-such-log\\.csv: No such file or directory\",\"exit_code\":5\\}\n"},
        {{"--json", "plot", "x.csv", "-o", "x.txt"}, 2, "",
         "\\{\"error\":\"-o x\\.txt: the name must end in \\.svg or \\.png; try --help\",\"exit_code\":2\\}\n"},
        {{"--json", "--port", "/dev/null", "status"}, 5, "",
         "\\{\"error\":\"/dev/null: not a serial device\",\"exit_code\":5\\}\n"},
        {{"--json", "--simulate", "serve", "--listen", "127.0.0.1:0", "--metrics", "127.0.0.1:99999"}, 2, "",
         "\\{\"error\":\"--metrics 127\\.0\\.0\\.1:99999: not \\[ADDR:\\]PORT\",\"exit_code\":2\\}\n"},
        {{"--json", "--simulate", "set", "--voltage", "12.345"}, 0, "\\{\"voltage_set_V\":12\\.3\\}\n",
         "\\{\"note\":\"voltage 12\\.345 V rounded to 12\\.3 V \\(steps of 0\\.1 V\\)\"\\}\n"},
    };
    for (const auto& c : cases) {
        std::string shown_args;
        for (const auto& w : c.args)
            shown_args += w + " ";
        const auto r = zulctl(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << shown_args << r.err;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << shown_args << "\nstdout: " << r.out;
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << shown_args << "\nstderr: " << r.err;
    }
}

// JSON is UTF-8: a file name's bytes that begin no well-formed sequence are each replaced by
// U+FFFD (overlong forms, surrogates, beyond U+10FFFF, cut short), well-formed ones kept.
TEST(ZulctlUsage, JsonOfAFileNameIsValidUtf8) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\x80" "x", fffd + "x"},                          // a continuation byte alone
        {"\xC0\xAF", fffd + fffd},                         // '/' overlong
        {"\xE0\x80\xAF", fffd + fffd + fffd},              // overlong in three bytes
        {"\xED\xA0\x80", fffd + fffd + fffd},              // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},   // beyond U+10FFFF
        {"\xF5", fffd},
        {"log\xE2\x82", "log" + fffd + fffd},              // cut short at the end
        {"\xE2\x82" "A", fffd + fffd + "A"},               // cut short by another character
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        {"q\"b\\s\x01", "q\\\"b\\\\s\\u0001"},
    };
    for (const auto& [name, json] : cases) {
        const auto r = zulctl({"--json", "plot", "/nonexistent/" + name, "-o", "x.svg"});
        EXPECT_EQ(r.exit_code, 5) << shown(name);
        EXPECT_EQ(r.err, "{\"error\":\"/nonexistent/" + json + ": No such file or directory\",\"exit_code\":5}\n")
            << shown(name) << " -> " << shown(r.err);
    }
}

TEST(ZulctlUsage, HelpHasOneLinePerOptionAndTheManPageHasEveryOne) {
    const auto r = zulctl({"--help"});
    ASSERT_EQ(r.exit_code, 0);
    const std::string man = test_support::slurp(std::string(ZULAN_SOURCE_DIR) + "/man/zulctl.1");
    ASSERT_FALSE(man.empty());
    // Finds the long options by the help's layout: two spaces at the start of a line, then the
    // name. An option indented in another way is skipped by the loop and not looked up in the
    // manual page.
    std::regex option_line(R"(^  (--[a-z-]+(NAME)?))");
    int options = 0;
    for (const auto& l : lines_of(r.out)) {
        std::smatch m;
        if (!std::regex_search(l, m, option_line))
            continue;
        ++options;
        std::string roff = m[1].str();
        // In roff a '-' is written "\-".
        std::string escaped;
        // "--port" is looked up as "\-\-port"; the unescaped form would not match the page's
        // source.
        for (char ch : roff)
            escaped += ch == '-' ? std::string("\\-") : std::string(1, ch);
        EXPECT_NE(man.find(escaped), std::string::npos) << m[1] << " is not in man/zulctl.1";
    }
    // Guards the loop above: if the help changed its indentation, nothing would match and the test
    // would pass without having compared anything.
    EXPECT_GE(options, 10);
    const auto v = zulctl({"--version"});
    EXPECT_EQ(v.exit_code, 0);
    // regex_match() has to cover the whole output, and '.' does not match a newline in this
    // grammar, so (.|\n)* takes the lines after the version.
    EXPECT_TRUE(std::regex_match(v.out, std::regex("zulctl [0-9]+\\.[0-9]+\\.[0-9]+\n(.|\n)*"))) << v.out;
    EXPECT_NE(v.out.find("\nLicense GPL-3.0-or-later"), std::string::npos) << v.out;
}

TEST(ZulctlUsage, ThePortComesFromTheOptionThenZulanPortThenZulanCom1) {
    SimSupply sim;
    RunOptions o;
    // The losing variable names a device that does not exist. The run can succeed only if
    // ZULAN_PORT is preferred to ZULAN_COM1.
    o.env = {{"ZULAN_PORT", sim.path()}, {"ZULAN_COM1", "/nonexistent/com1"}};
    EXPECT_EQ(zulctl({"local"}, o).exit_code, 0);
    // The variable is removed from the child's environment explicitly, since the shell that runs
    // the tests may have set it.
    o.unset_env = {"ZULAN_PORT"};
    o.env = {{"ZULAN_COM1", sim.path()}};
    EXPECT_EQ(zulctl({"local"}, o).exit_code, 0);
    // From here on ZULAN_PORT is the bad path. The first run succeeds because --port overrides it;
    // the second, in the same environment but without the option, fails with that path in its
    // message, which shows that the variable really was in effect.
    o.env = {{"ZULAN_PORT", "/nonexistent/port"}};
    EXPECT_EQ(zulctl({"--port", sim.path(), "local"}, o).exit_code, 0);
    const auto r = zulctl({"local"}, o);
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_NE(r.err.find("/nonexistent/port"), std::string::npos) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
}

TEST(ZulctlUsage, NoSupplyIsExitCode3AfterThreeProbes) {
    SimSupply sim("--silent");
    const auto r = zulctl_on(sim, {"status"});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    // zulctl ends an exchange at its first byte without an echo: each probe is one 'G', ended
    // with a CR so that a supply that hears but cannot answer gathers no pieces into a line.
    ASSERT_TRUE(sim.wait_quiet());
    EXPECT_EQ(shown(sim.received()), "G\\rG\\rG\\r");
    EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------------------------------
// Commands

TEST(ZulctlStatus, TextAndJsonFromGetdAndGeepInsideASession) {
    // The load of 10 ohms draws 0.50 A at the 5.0 V set-point, which is below the 1.00 A current
    // limit, so the supply stays in CV and the power is 2.500 W. The numbers expected below follow
    // from this.
    SimSupply sim("--load 10");
    const auto t = zulctl_on(sim, {"status"});
    ASSERT_EQ(t.exit_code, 0) << t.err;
    EXPECT_EQ(commands(sim, true), (Words{"GMAX", "SESS", "GETD", "GEEP", "ENDS"}));
    EXPECT_NE(t.out.find("voltage      5.0 V"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("mode       CV"), std::string::npos) << t.out;
    sim.clear_log();
    const auto j = zulctl_on(sim, {"--json", "--stay-remote", "status"});
    ASSERT_EQ(j.exit_code, 0) << j.err;
    EXPECT_EQ(commands(sim, true), (Words{"GMAX", "SESS", "GETD", "GEEP"}));   // no ENDS
    // The expression fixes the order of the fields and the number of decimals: one for volts, two
    // for amperes, three for watts. The match has to cover the whole output, so an added or moved
    // field fails as well.
    const std::regex object(
        R"(\{"t":([0-9.]+),"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","voltage_V":5\.0,"current_A":0\.50,)"
        R"("power_W":2\.500,"mode":"CV","running":false,)"
        R"("voltage_set_V":5\.0,"current_set_A":1\.00,"voltage_max_V":30\.0,"current_max_A":2\.50\}\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(j.out, m, object)) << j.out;
    // The field t has to be seconds of the system clock. The margin of 30 s forgives a slow start
    // but would catch milliseconds or a clock counted from boot.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(std::stod(m[1]), now, 30);
}

// A refusal can come at two points. What no supply could take (not a number, negative, below the
// smallest step) is refused with nothing sent. What depends on the supply's own limits is refused
// after GMAX: 30.05 V is code 301 against a limit of 300. With two values, both are judged before
// either goes out, so a good 12 V is not sent when 2.6 A is refused.
TEST(ZulctlSet, OneGrammarOneRoundingAndTheLimitsDecideAndARefusalSendsNothing) {
    struct Case {
        Words args;
        int code;
        Words sent;   // after GMAX; "-" for none at all (the value is refused before the probe)
        const char* why;   // in the one stderr line of a refusal, or the rounding note
    };
    const std::vector<Case> cases = {
        {{"--voltage", "12.5", "--current", "0.5"}, 0, {"SESS", "VOLT125", "CURR050", "ENDS"}, ""},
        {{"--voltage", "9.96"}, 0, {"SESS", "VOLT100", "ENDS"}, "rounded to 10.0 V"},
        {{"--voltage", "0"}, 0, {"SESS", "VOLT000", "ENDS"}, ""},
        {{"--current", "2.5"}, 0, {"SESS", "CURR250", "ENDS"}, ""},
        // One rounding, a half step up, from the exact decimal value.
        {{"--voltage", "12.345"}, 0, {"SESS", "VOLT123", "ENDS"}, "voltage 12.345 V rounded to 12.3 V"},
        {{"--voltage", "12.35"}, 0, {"SESS", "VOLT124", "ENDS"}, "rounded to 12.4 V"},
        {{"--voltage", "12.349"}, 0, {"SESS", "VOLT123", "ENDS"}, "rounded to 12.3 V"},
        {{"--current", "1.255"}, 0, {"SESS", "CURR126", "ENDS"}, "rounded to 1.26 A"},
        {{"--voltage", "30.04"}, 0, {"SESS", "VOLT300", "ENDS"}, "rounded to 30.0 V"},
        {{"--voltage", "+5"}, 0, {"SESS", "VOLT050", "ENDS"}, ""},
        {{"--voltage", "1e1"}, 0, {"SESS", "VOLT100", "ENDS"}, ""},
        {{"--voltage", "125E-1"}, 0, {"SESS", "VOLT125", "ENDS"}, ""},
        {{"--voltage", ".5"}, 0, {"SESS", "VOLT005", "ENDS"}, ""},
        {{"--voltage", "30.05"}, 4, {}, "above the limit 30.0 V"},
        {{"--voltage", "12", "--current", "2.6"}, 4, {}, "above the limit 2.50 A"},
        {{"--voltage", "-1"}, 4, {"-"}, "negative"},
        {{"--voltage", "0.05"}, 4, {"-"}, "below 0.1 V"},
        {{"--current", "0"}, 4, {"-"}, "below 0.01 A"},
        {{"--current", "0.009"}, 4, {"-"}, "below 0.01 A"},
        // Not numbers of the grammar: nothing at all goes out.
        {{"--voltage", "12,5"}, 4, {"-"}, "not a number"},
        {{"--voltage", ""}, 4, {"-"}, "not a number"},
        {{"--voltage", "-"}, 4, {"-"}, "not a number"},
        {{"--voltage", "."}, 4, {"-"}, "not a number"},
        {{"--voltage", "12 5"}, 4, {"-"}, "not a number"},
        {{"--voltage", " 12"}, 4, {"-"}, "not a number"},
        {{"--voltage", "1-2"}, 4, {"-"}, "not a number"},
        {{"--voltage", "1..2"}, 4, {"-"}, "not a number"},
        {{"--voltage", "1.2.3"}, 4, {"-"}, "not a number"},
        {{"--voltage", "12V"}, 4, {"-"}, "not a number"},
        {{"--voltage", "1e"}, 4, {"-"}, "not a number"},
        {{"--voltage", "0x10"}, 4, {"-"}, "not a number"},
        {{"--voltage", "\xd9\xa1\xd9\xa2"}, 4, {"-"}, "not a number"},   // Arabic-Indic digits
        {{"--voltage", "\xef\xbc\x91"}, 4, {"-"}, "not a number"},        // a full-width 1
        {{"--current", "1,25"}, 4, {"-"}, "not a number"},
        {{"--current", "inf"}, 4, {"-"}, "not a number"},
        {{"--current", "nan"}, 4, {"-"}, "not a number"},
    };
    // One supply serves all cases and its set-points carry over. That does no harm, since the log
    // is cleared before each case and the test compares the bytes sent, not the resulting state.
    SimSupply sim;
    for (const auto& c : cases) {
        std::string shown_args;
        for (const auto& w : c.args)
            shown_args += "'" + w + "' ";
        sim.clear_log();
        Words args = {"set"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = zulctl_on(sim, args);
        EXPECT_EQ(r.exit_code, c.code) << shown_args << r.err;
        // An empty list in the table means that the probe alone went out, while "-" means no
        // command at all. The two must stay distinct, because they tell a refusal by the supply's
        // limits from one made earlier.
        Words want = {"GMAX"};
        want.insert(want.end(), c.sent.begin(), c.sent.end());
        if (c.sent == Words{"-"})
            want.clear();
        EXPECT_EQ(commands(sim), want) << shown_args;
        // A case without a text leaves stderr unchecked. With one, stderr has to be a single line,
        // whether it is a refusal with code 4 or the rounding note of a run that succeeds.
        if (*c.why) {
            EXPECT_NE(r.err.find(c.why), std::string::npos) << shown_args << r.err;
            EXPECT_EQ(lines_of(r.err).size(), 1u) << shown_args << r.err;
        }
        if (c.code == 0) {
            // rfind() with position 0 looks at the start of the text only, so a result of 0 means
            // "begins with". The same idiom is used throughout these tests.
            EXPECT_EQ(r.out.rfind("set ", 0), 0u) << shown_args << r.out;
        }
    }
    // Beyond any code a supply can have: not even the probe goes out.
    sim.clear_log();
    // 100 V is 1000 steps of 0.1 V, one more than the three digits of a VOLT command can carry.
    EXPECT_EQ(zulctl_on(sim, {"set", "--voltage", "100"}).exit_code, 4);
    EXPECT_EQ(sim.received(), "");
    // What was applied, in JSON.
    const auto j = zulctl_on(sim, {"--json", "set", "--voltage", "12.345", "--current", "1"});
    EXPECT_EQ(j.exit_code, 0) << j.err;
    EXPECT_EQ(j.out, "{\"voltage_set_V\":12.3,\"current_set_A\":1.00}\n");
    // With --json the note is an object too, and it stays on stderr so that stdout holds the
    // result alone. The 1 A needs no rounding and is not mentioned.
    EXPECT_EQ(j.err, "{\"note\":\"voltage 12.345 V rounded to 12.3 V (steps of 0.1 V)\"}\n");
    const auto e = zulctl_on(sim, {"--json", "set", "--voltage", "12,5"});
    EXPECT_EQ(e.exit_code, 4);
    EXPECT_TRUE(std::regex_match(e.err, std::regex(R"(\{"error":"voltage 12,5 is not a number[^"]*; nothing sent","exit_code":4\}\n)")))
        << e.err;
}

// Every other command that takes a number refuses the same malformed ones, sending nothing.
TEST(ZulctlValues, EveryCommandRefusesAMalformedNumberAndSendsNothing) {
    TempDir dir;
    // The values are chosen to fail as any kind of number, so one list serves voltages, seconds,
    // intervals and memory numbers alike.
    const Words bad = {"12,5", "", "-", ".", "12 5", "1-2", "\xef\xbc\x91"};
    SimSupply sim;
    for (const auto& v : bad) {
        // Writes a ten-step file in which one field of step 3 is the bad value; columns 0 to 3 are
        // voltage, current, minutes and seconds. The value "12,5" holds the separator itself, so
        // that row gets one field too many, and it has to be refused as well.
        auto csv = [&](int column) {
            std::string text = "step,voltage_V,current_A,minutes,seconds\n";
            for (int s = 1; s <= 10; ++s) {
                std::string f[4] = {"5", "1", "0", "10"};
                if (s == 3)
                    f[column] = v;
                text += std::to_string(s) + "," + f[0] + "," + f[1] + "," + f[2] + "," + f[3] + "\n";
            }
            const std::string path = dir / ("p" + std::to_string(column) + ".csv");
            std::ofstream(path) << text;
            return path;
        };
        // The expected code depends on where the number stands: a set value or a field of a
        // program file gives 4, an option's argument or a memory number gives 2.
        const std::vector<std::pair<Words, int>> runs = {
            {{"preset", "set", "3", v, "1"}, 4},
            {{"preset", "set", "3", "12", v}, 4},
            {{"program", "put", csv(0)}, 4},
            {{"program", "put", csv(1)}, 4},
            {{"program", "put", csv(2)}, 4},
            {{"program", "put", csv(3)}, 4},
            {{"preset", "recall", v}, 2},
            {{"watch", "--interval", v}, 2},
            {{"watch", "--count", v}, 2},
            {{"log", "-", "--duration", v}, 2},
            {{"program", "run", "--cycles", v}, 2},
        };
        for (const auto& [args, code] : runs) {
            std::string shown_args;
            for (const auto& w : args)
                shown_args += "'" + w + "' ";
            sim.clear_log();
            const auto r = zulctl_on(sim, args);
            EXPECT_EQ(r.exit_code, code) << shown_args << r.err;
            // The raw bytes have to be empty, so a file with a bad field is read and refused
            // before the probe.
            EXPECT_EQ(sim.received(), "") << shown_args;
            EXPECT_EQ(lines_of(r.err).size(), 1u) << shown_args << r.err;
        }
    }
    // The same rounding in a program file as on the command line.
    std::string text = "step,voltage_V,current_A,minutes,seconds\n";
    // Step 1 alone has values between two steps; the other nine are filler to make the ten steps
    // of a program.
    for (int s = 1; s <= 10; ++s)
        text += std::to_string(s) + (s == 1 ? ",12.35,1.255,0,5\n" : ",1,0.5,0,1\n");
    std::ofstream(dir / "r.csv") << text;
    sim.clear_log();
    ASSERT_EQ(zulctl_on(sim, {"program", "put", dir / "r.csv"}).exit_code, 0);
    const auto c = commands(sim);
    ASSERT_GE(c.size(), 3u);
    // Reads as PROP, step 0, 124, 126, 00 minutes, 05 seconds. Steps count from 1 in the file and
    // from 0 on the wire. c[0] and c[1] are GMAX and SESS, so the first step is c[2].
    EXPECT_EQ(c[2], "PROP01241260005");
    sim.clear_log();
    ASSERT_EQ(zulctl_on(sim, {"preset", "set", "3", "12.345", "1.255"}).exit_code, 0);
    EXPECT_EQ(commands(sim), (Words{"GMAX", "SESS", "PROM3123126", "ENDS"}));
}

TEST(ZulctlPreset, ListSetAndRecall) {
    SimSupply sim;
    const auto l = zulctl_on(sim, {"--json", "preset", "list"});
    ASSERT_EQ(l.exit_code, 0) << l.err;
    // The memories are taken when two reads agree.
    EXPECT_EQ(commands(sim), (Words{"GMAX", "SESS", "GETM0", "GETM0", "ENDS"}));
    const auto rows = lines_of(l.out);
    ASSERT_EQ(rows.size(), 9u) << l.out;
    EXPECT_EQ(rows[2], R"({"memory":3,"voltage_V":3.0,"current_A":1.00})");
    sim.clear_log();
    ASSERT_EQ(zulctl_on(sim, {"preset", "set", "3", "12.5", "0.5"}).exit_code, 0);
    EXPECT_EQ(commands(sim), (Words{"GMAX", "SESS", "PROM3125050", "ENDS"}));
    sim.clear_log();
    EXPECT_EQ(zulctl_on(sim, {"preset", "set", "3", "12.5", "3"}).exit_code, 4);
    EXPECT_EQ(commands(sim), (Words{"GMAX"}));
    sim.clear_log();
    ASSERT_EQ(zulctl_on(sim, {"preset", "recall", "3"}).exit_code, 0);
    EXPECT_EQ(commands(sim), (Words{"GMAX", "SESS", "RUNM3", "ENDS"}));
    const auto t = zulctl_on(sim, {"preset", "list"});
    EXPECT_NE(t.out.find("3   12.5 V  0.50 A"), std::string::npos) << t.out;
    const auto s = zulctl_on(sim, {"--json", "status"});
    EXPECT_NE(s.out.find(R"("voltage_set_V":12.5,"current_set_A":0.50)"), std::string::npos) << s.out;
}

TEST(ZulctlProgram, PutFromZulAndCsvGetIntoBothAndATable) {
    TempDir dir;
    SimSupply sim;
    std::string zul;
    // A .zul line holds the voltage code, the current code, the minutes and the seconds, and ends
    // in CR LF: "125 050 01 30" is 12.5 V, 0.50 A for 1 min 30 s. The eight unused steps have zero
    // time.
    for (int i = 0; i < 10; ++i)
        zul += i < 2 ? (i == 0 ? "125 050 01 30\r\n" : "030 200 00 05\r\n") : "000 250 00 00\r\n";
    test_support::spit(dir / "p.zul", zul);
    ASSERT_EQ(zulctl_on(sim, {"program", "put", dir / "p.zul"}).exit_code, 0);
    auto c = commands(sim);
    // Thirteen commands are GMAX, SESS, ten PROP and ENDS. Step n of the wire is therefore c[n +
    // 2], and the last step, 9, is c[11].
    ASSERT_EQ(c.size(), 13u);
    EXPECT_EQ(c[2], "PROP01250500130");
    EXPECT_EQ(c[3], "PROP10302000005");
    EXPECT_EQ(c[11], "PROP90002500000");
    // The supply's program back out: the .zul is byte for byte what ZULAN writes.
    ASSERT_EQ(zulctl_on(sim, {"program", "get", dir / "back.zul"}).exit_code, 0);
    EXPECT_EQ(test_support::slurp(dir / "back.zul"), zul);
    ASSERT_EQ(zulctl_on(sim, {"program", "get", dir / "back.csv"}).exit_code, 0);
    const auto csv = lines_of(test_support::slurp(dir / "back.csv"));
    // The column row and ten steps. The CSV file holds physical values, 12.5 and 0.50, where the
    // .zul file holds codes.
    ASSERT_EQ(csv.size(), 11u);
    EXPECT_EQ(csv[0], "step,voltage_V,current_A,minutes,seconds");
    EXPECT_EQ(csv[1], "1,12.5,0.50,01,30");
    EXPECT_EQ(csv[10], "10,0.0,2.50,00,00");
    const auto table = zulctl_on(sim, {"program", "get"});
    EXPECT_NE(table.out.find("   2        3.0       2.00       00       05"), std::string::npos) << table.out;
    // The CSV form goes back in as the same steps.
    sim.clear_log();
    ASSERT_EQ(zulctl_on(sim, {"program", "put", dir / "back.csv"}).exit_code, 0);
    // The commands have to equal those of the first put, so a trip through the CSV form loses
    // nothing, neither the pause of 1 min 30 s nor the unused steps.
    EXPECT_EQ(commands(sim), (Words{"GMAX", "SESS", "PROP01250500130", "PROP10302000005", "PROP20002500000",
                                    "PROP30002500000", "PROP40002500000", "PROP50002500000", "PROP60002500000",
                                    "PROP70002500000", "PROP80002500000", "PROP90002500000", "ENDS"}));
}

TEST(ZulctlProgram, ARefusedFileNamesTheLineAndTheValueAndSendsNothing) {
    TempDir dir;
    SimSupply sim;
    // Ten valid lines, in which a case then spoils a single one. The refusal can thus have just
    // one cause, and the line number in the message can be checked.
    auto good_zul = [] {
        std::vector<std::string> l(10, "000 250 00 00");
        return l;
    };
    auto zul = [&](std::vector<std::string> l) {
        std::string s;
        for (auto& x : l)
            s += x + "\n";
        return s;
    };
    std::string csv_head = "step,voltage_V,current_A,minutes,seconds\n";
    // The row of the bad step replaces the good one completely, its step number included, so a
    // case can also put the steps out of order.
    auto csv = [&](int bad_step, const std::string& row) {
        std::string s = csv_head;
        for (int i = 1; i <= 10; ++i)
            s += i == bad_step ? row + "\n" : std::to_string(i) + ",0,2.5,0,0\n";
        return s;
    };
    struct Case {
        const char* name;
        std::string text;
        const char* said;   // in the one line on stderr
        bool probe;         // refused only against the supply's limits (after the probe)
    };
    auto with = [&](int line, const std::string& l) {
        auto v = good_zul();
        v[line] = l;
        return zul(v);
    };
    // The split between the two kinds is what zulctl can know alone. Fields of the wrong width, 60
    // seconds, 100 minutes or a step out of order are wrong for any supply. 301 and 251 are
    // well-formed codes and fail only against the reported 30.0 V and 2.50 A.
    const std::vector<Case> cases = {
        {"volt.zul", with(3, "301 250 00 00"), "line 4: \"301\"", true},
        {"curr.zul", with(0, "000 251 00 00"), "line 1: \"251\"", true},
        {"long.zul", with(0, "0000 250 00 00"), "line 1: \"0000\"", false},
        {"sec.zul", with(9, "000 250 00 60"), "line 10: \"60\"", false},
        {"short.zul", with(5, "000 25 00 00"), "line 6: \"25\"", false},
        {"letter.zul", with(2, "0x0 250 00 00"), "line 3: \"0x0\"", false},
        {"few.zul", "000 250 00 00\n", "step 2 has no voltage", false},
        {"many.zul", zul(good_zul()) + "000\n", "more than ten steps", false},
        {"volt.csv", csv(7, "7,30.5,1,0,0"), "line 8: \"30.5\"", true},
        {"min.csv", csv(2, "2,1,1,100,0"), "line 3: \"100\"", false},
        {"sign.csv", csv(2, "2,-1,1,0,0"), "line 3: \"-1\"", false},
        {"order.csv", csv(4, "5,1,1,0,0"), "line 5", false},
        {"head.csv", "step,volts\n", "line 1", false},
    };
    for (const auto& c : cases) {
        test_support::spit(dir / c.name, c.text);
        sim.clear_log();
        const auto r = zulctl_on(sim, {"program", "put", dir / c.name});
        EXPECT_EQ(r.exit_code, 4) << c.name << r.err;
        EXPECT_NE(r.err.find(dir / c.name), std::string::npos) << c.name << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.name << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << c.name << r.err;
        EXPECT_EQ(commands(sim), c.probe ? Words{"GMAX"} : Words{}) << c.name;
    }
    // A file that cannot be read gives the same code 4 as one with bad contents; the system's
    // message tells them apart.
    const auto r = zulctl_on(sim, {"program", "put", dir / "none.zul"});
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
}

TEST(ZulctlProgram, RunFollowsToTheEndAndStopSendsStop) {
    TempDir dir;
    // The simulated clock runs ten times as fast, so the two steps of 10 s pass in about 2 s. This
    // is what makes the bound of 10 s below possible for a 20 s program.
    SimSupply sim("--time-scale 10");
    std::string zul = "050 100 00 10\n100 100 00 10\n";
    for (int i = 2; i < 10; ++i)
        zul += "000 100 00 00\n";
    test_support::spit(dir / "two.zul", zul);
    const auto r = zulctl_on(sim, {"--json", "program", "run", "--cycles", "1", "--follow", dir / "two.zul"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto c = commands(sim);
    ASSERT_GE(c.size(), 14u);
    // After GMAX, SESS and the ten PROP commands at 2 to 11, the start has to come at 12: the
    // program is complete in the supply before it runs. The 1 is the number of cycles.
    EXPECT_EQ(c[12], "RUNP1");
    EXPECT_EQ(c.back(), "ENDS");
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out;
    // Both voltages have to appear, which shows that the readings went on into the second step and
    // did not stop after the first.
    EXPECT_NE(r.out.find("\"voltage_V\":5.0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"voltage_V\":10.0"), std::string::npos) << r.out;
    EXPECT_LT(r.seconds, 10);
    sim.clear_log();
    // Without a file no PROP goes out, and the run uses the program the supply already holds.
    ASSERT_EQ(zulctl_on(sim, {"program", "run", "--cycles", "0"}).exit_code, 0);
    EXPECT_EQ(commands(sim), (Words{"GMAX", "SESS", "RUNP0", "ENDS"}));
    sim.clear_log();
    ASSERT_EQ(zulctl_on(sim, {"program", "stop"}).exit_code, 0);
    EXPECT_EQ(commands(sim), (Words{"GMAX", "SESS", "STOP", "ENDS"}));
}

TEST(ZulctlProgram, CtrlCDuringFollowSendsStopThenEnds) {
    SimSupply sim;
    RunOptions o;
    // The signal is tied to the first line of output and not to the start, so it arrives once the
    // readings have begun, however slowly the process started.
    o.signal_on_output = "\n";
    o.signal_number = SIGINT;
    o.signal_delay_s = 0.5;
    const auto r = zulctl_on(sim, {"program", "run", "--cycles", "0", "--follow"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto c = commands(sim);
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(c[2], "RUNP0");
    // commands() leaves out the polls, so these two are neighbours here whatever readings came
    // before. STOP has to precede ENDS, because ENDS closes the session.
    EXPECT_EQ(Words(c.end() - 2, c.end()), (Words{"STOP", "ENDS"}));
    // The simulator works on a thread of its own, so its state is read under its lock. The check
    // confirms that the supply really stopped, beyond having been sent the word.
    auto lock = sim.sim().lock();
    EXPECT_FALSE(sim.sim().supply().running());
}

TEST(ZulctlWatch, CountedReadingsAsTextAndJsonLines) {
    SimSupply sim;
    const auto r = zulctl_on(sim, {"--json", "watch", "--interval", "0", "--count", "5"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 5u);
    const std::regex object(R"(\{"t":[0-9.]+,"time":"[0-9T:.-]+Z","voltage_V":5\.0,"current_A":0\.50,"power_W":2\.500,)"
                            R"("mode":"CV","running":false\})");
    for (const auto& l : lines)
        EXPECT_TRUE(std::regex_match(l, object)) << l;
    EXPECT_EQ(commands(sim, true).size(), 8u);   // GMAX SESS, five GETD, ENDS
    // One second at 0.2 s has room for six readings, at 0, 0.2 and so on to 1.0. The range of 4 to
    // 7 allows for a loaded machine and for the reading that falls on the end.
    const auto t = zulctl_on(sim, {"watch", "--interval", "0.2", "--duration", "1"});
    ASSERT_EQ(t.exit_code, 0) << t.err;
    const auto n = lines_of(t.out).size();
    EXPECT_GE(n, 4u) << t.out;
    EXPECT_LE(n, 7u) << t.out;
}

// A reader that goes away (zulctl watch | head -1) ends the command as its normal end would:
// ENDS, nothing on stderr, exit status 0.
TEST(ZulctlWatch, AClosedPipeEndsTheCommandQuietlyWithEndsAndExitCode0) {
    SimSupply sim;
    TempDir dir;
    {
        std::ofstream f(dir / "long.csv");
        f << "step,voltage_V,current_A,minutes,seconds\n";
        for (int k = 1; k <= 10; ++k)
            f << k << ",2.0,1.00,1,0\n";
    }
    const std::vector<std::string> cases = {
        "watch --interval 0.05",
        "watch --interval 0.05 --format json",
        "watch --interval 0.05 --format csv",
        "log - --interval 0.05",
        "log - --interval 0.05 --format json",
        "--json program run --cycles 1 --follow " + (dir / "long.csv"),
    };
    for (const auto& args : cases) {
        sim.clear_log();
        const std::string err = dir / "err";
        const std::string cmd = std::string(ZULCTL_BIN) + " --port " + sim.path() + " " + args + " 2>" + err;
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[256];
        EXPECT_NE(std::fgets(line, sizeof line, p), nullptr) << args;
        const int status = pclose(p);   // the reader is gone: the next line fails
        ASSERT_TRUE(WIFEXITED(status)) << args;
        EXPECT_EQ(WEXITSTATUS(status), 0) << args;
        EXPECT_EQ(test_support::slurp(err), "") << args;
        const auto w = commands(sim);
        ASSERT_FALSE(w.empty()) << args;
        EXPECT_EQ(w.back(), "ENDS") << args;
        if (args.find("--follow") != std::string::npos) {   // nobody follows the run: stopped
            EXPECT_EQ(w[w.size() - 2], "STOP") << args;
        }
    }
}

// ---------------------------------------------------------------------------------------
// log

struct Row {
    // t is the time_s column; rest is everything after the first comma, beginning with time_utc.
    double t;
    std::string rest;
};

// The data rows of a log, after its column row; notes are kept in order too.
struct Log {
    std::vector<std::string> header, notes;
    std::vector<Row> rows;
    std::vector<std::string> order;   // "row" or the note, as they came
    bool complete_lines = true;
};

// The column row divides the text: lines beginning with "# " are the header before it and notes
// after it. Other lines before the column row are passed over, so a text without one, such as a
// log in JSON, yields no rows and no error here.
Log read_log(const std::string& text) {
    Log g;
    bool columns = false;
    // A text cut off in the middle of a row lacks the final newline. lines_of() would hide that,
    // so it is recorded here.
    g.complete_lines = text.empty() || text.back() == '\n';
    for (const auto& l : lines_of(text)) {
        if (l.rfind("# ", 0) == 0) {
            (columns ? g.notes : g.header).push_back(l);
            if (columns)
                g.order.push_back(l);
        } else if (l == "time_s,time_utc,voltage_V,current_A,power_W,mode,running,charge_Ah,energy_Wh") {
            columns = true;
        } else if (columns) {
            // stod() reads up to the first comma. A row that does not start with a number makes it
            // throw, which fails the test.
            g.rows.push_back({std::stod(l), l.substr(l.find(',') + 1)});
            g.order.push_back("row");
        }
    }
    return g;
}

TEST(ZulctlLog, HeaderRowsAndIntegralsUntilSigint) {
    TempDir dir;
    SimSupply sim("--load 10");
    RunOptions o;
    // 2.5 s at an interval of 0.2 s gives about a dozen rows, less the time for start and probe,
    // so the floor of 8 below leaves some slack.
    o.signal_delay_s = 2.5;
    o.signal_number = SIGINT;
    const auto r = zulctl_on(sim, {"log", dir / "run.csv", "--interval", "0.2"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string text = test_support::slurp(dir / "run.csv");
    const Log g = read_log(text);
    ASSERT_TRUE(g.complete_lines) << text;
    ASSERT_EQ(g.header.size(), 5u) << text;
    EXPECT_TRUE(std::regex_match(g.header[0], std::regex("# zulctl [0-9.]+"))) << g.header[0];
    EXPECT_EQ(g.header[1], "# port " + sim.path());
    EXPECT_TRUE(std::regex_match(g.header[2],
                                 std::regex(R"(# start \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << g.header[2];
    EXPECT_EQ(g.header[3], "# set-point 5.0 V 1.00 A");
    EXPECT_EQ(g.header[4], "# limits 30.0 V 2.50 A");
    ASSERT_GE(g.rows.size(), 8u) << text;
    // 5.0 V and 0.5 A all along: the integrals are the current and the power times the time.
    const std::string last = lines_of(text).back();
    double t, v, i, p, ah, wh;
    char mode[4], utc[32];
    int running = -1;
    // The widths keep the two text fields inside their arrays: a time such as
    // 2024-01-02T03:04:05.678Z is 24 characters and needs a 25th for the terminating null. All
    // nine columns have to convert.
    ASSERT_EQ(std::sscanf(last.c_str(), "%lf,%24[^,],%lf,%lf,%lf,%2s,%d,%lf,%lf", &t, utc, &v, &i, &p, mode, &running,
                          &ah, &wh),
              9)
        << last;
    EXPECT_EQ(std::string(mode), "CV");
    EXPECT_EQ(running, 0);
    EXPECT_TRUE(std::regex_match(std::string(utc), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << utc;
    // The integrals start at the first row, not at the start of the process, so its time is
    // subtracted. After 2 s at 0.5 A the charge is 0.5 * 2 / 3600 = 0.000278 Ah; the tolerance of
    // 1e-6 covers the decimals the file keeps.
    EXPECT_NEAR(ah, 0.5 * (t - g.rows[0].t) / 3600, 1e-6);
    EXPECT_NEAR(wh, 2.5 * (t - g.rows[0].t) / 3600, 1e-6);
    for (size_t k = 1; k < g.rows.size(); ++k)
        EXPECT_NEAR(g.rows[k].t - g.rows[k - 1].t, 0.2, 0.15) << k;
    EXPECT_EQ(commands(sim).back(), "ENDS");
}

TEST(ZulctlLog, AnAdapterPulledAndPluggedBackIsAMarkedGapAndRowsResume) {
    TempDir dir;
    const std::string link = dir / "ttyUSB0";
    SimSupply sim("--link " + link);
    RunOptions o;
    o.signal_delay_s = 7;
    o.signal_number = SIGINT;
    o.args = {"--port", link, "log", dir / "charge.csv", "--interval", "0.25"};
    RunResult r;
    const auto started = std::chrono::steady_clock::now();
    std::thread run([&] { r = test_support::run_program(ZULCTL_BIN, o); });
    auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const std::string before = test_support::slurp(dir / "charge.csv");
    sim.sim().hang_up();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    sim.sim().come_back();
    const double back_at = since();
    run.join();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string text = test_support::slurp(dir / "charge.csv");
    // Nothing written before the outage was lost or changed.
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(text.substr(0, before.size()), before);
    const Log g = read_log(text);
    ASSERT_TRUE(g.complete_lines);
    // Lost, back, and the supply that came back probed again at once with its limits.
    ASSERT_EQ(g.notes.size(), 3u) << text;
    EXPECT_EQ(g.notes[0].rfind("# device lost at ", 0), 0u) << g.notes[0];
    EXPECT_NE(g.notes[0].find(link), std::string::npos) << g.notes[0];
    EXPECT_EQ(g.notes[1].rfind("# device back at ", 0), 0u) << g.notes[1];
    EXPECT_EQ(g.notes[2].rfind("# supply probed again at ", 0), 0u) << g.notes[2];
    EXPECT_NE(g.notes[2].find("limits 30.0 V 2.50 A"), std::string::npos) << g.notes[2];
    size_t lost = 0, back = 0;
    for (size_t k = 0; k < g.order.size(); ++k) {
        if (g.order[k] == g.notes[0])
            lost = k;
        if (g.order[k] == g.notes[1])
            back = k;
    }
    ASSERT_GT(lost, 3u);
    ASSERT_LT(back + 3, g.order.size()) << text;
    EXPECT_EQ(back, lost + 1) << "no rows while the device was away\n" << text;
    // The first row after the return came within 2 s of it (the log's clock starts after
    // the process did, so its times are a little smaller than back_at).
    size_t row_index = 0;
    for (size_t k = 0; k <= back; ++k)
        row_index += g.order[k] == "row";
    ASSERT_LT(row_index, g.rows.size());
    EXPECT_LE(g.rows[row_index].t, back_at + 2.0) << text;
}

TEST(ZulctlLog, AFullDiskEndsWithExitCode1AndTheRowsSoFarIntact) {
    // Mounting a file system needs privileges, so for an ordinary user the test is skipped and not
    // failed.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a tmpfs";
    TempDir dir;
    const std::string disk = dir / "disk";
    std::filesystem::create_directory(disk);
    // The tiny file system is full after 8 KiB. With an interval of 0 the readings follow one
    // another without a pause and reach that size well within the 40 s timeout.
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8k"), 0) << std::strerror(errno);
    SimSupply sim;
    RunOptions o;
    o.timeout_s = 40;
    const auto r = zulctl_on(sim, {"log", disk + "/full.csv", "--interval", "0"}, o);
    // The file has to be read before the unmount, which discards the contents of a tmpfs.
    // MNT_DETACH succeeds even if something still holds the mount, so TempDir finds a plain
    // directory to remove. No assertion that could leave the test stands between mount and
    // unmount.
    const std::string text = test_support::slurp(disk + "/full.csv");
    umount2(disk.c_str(), MNT_DETACH);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    const Log g = read_log(text);
    // The write that hits the limit may store part of a row. The file still has to end with a
    // whole line, and the number of rows in the message has to be the number found in it.
    EXPECT_TRUE(g.complete_lines) << text.substr(text.size() - 80);
    EXPECT_GT(g.rows.size(), 50u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("([0-9]+) rows written"))) << r.err;
    EXPECT_EQ(std::stoul(m[1]), g.rows.size());
    EXPECT_EQ(commands(sim).back(), "ENDS");
}

// ---------------------------------------------------------------------------------------
// Junk on the line

TEST(ZulctlFaults, JunkInPlaceOfAReadingIsNoReadingAndTheCommandEndsInTime) {
    SimSupply sim;
    // A reply that never ends its line, then one far too long, then a damaged one.
    const std::vector<std::string> junk = {
        std::string(300, 'x'),
        std::string(1500, '7') + "\r",
        "12X4560\r",
        "\r1234560\r",   // the reading one line late
    };
    for (const auto& j : junk) {
        // The reply stays in force for every GETD until forget_answers(), so asking again within
        // the same command gets the same junk. The damaged readings include one with a letter
        // among its digits and one that comes after an empty line.
        sim.sim().answer("GETD", j);
        const auto r = zulctl_on(sim, {"--json", "status"});
        EXPECT_EQ(r.exit_code, 1) << shown(j.substr(0, 20)) << r.err;
        // No partial object may appear: a script reading stdout gets either a complete status or
        // nothing. The time bound covers the reply without a line end, for which a plain read to
        // CR would wait without end.
        EXPECT_EQ(r.out, "") << shown(j.substr(0, 20));
        EXPECT_LT(r.seconds, 10) << shown(j.substr(0, 20));
        EXPECT_NE(r.err.find("did not answer GETD"), std::string::npos) << r.err;
        sim.sim().forget_answers();
        // Waits until the line has gone quiet, so that the rest of the long replies does not run
        // into the next command.
        sim.wait_quiet(100, 10);
        // The next command finds the line usable again.
        const auto ok = zulctl_on(sim, {"--json", "status"});
        EXPECT_EQ(ok.exit_code, 0) << shown(j.substr(0, 20)) << ok.err;
    }
}

// ---------------------------------------------------------------------------------------
// zulan --log

TEST(ZulanLog, OneRowPerStatusPollForAsLongAsTheProgramRuns) {
    TempDir dir;
    SimSupply sim;
    RunOptions o;
    o.args = {"--com1", sim.path(), "--display=headless", "--log", dir / "zulan.csv", "--script", dir / "s.txt"};
    test_support::spit(dir / "s.txt", "wait 1500\n");
    o.input = "1\n";
    const auto r = test_support::run_program(ZULAN_BIN, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string text = test_support::slurp(dir / "zulan.csv");
    const Log g = read_log(text);
    ASSERT_EQ(g.header.size(), 5u) << text;
    EXPECT_TRUE(std::regex_match(g.header[0], std::regex("# zulan [0-9.]+"))) << text;
    EXPECT_EQ(g.header[1], "# port " + sim.path());
    // Counting the GETD commands that arrived gives the expected number of rows without assuming
    // how often the program polls.
    size_t getd = 0;
    for (const auto& c : commands(sim, true))
        getd += c == "GETD";
    ASSERT_GE(g.rows.size(), 3u) << text;
    EXPECT_EQ(g.rows.size(), getd - 1) << "one row per status poll; the start's GETD is none\n" << text;
    // The first row already has its reading, but charge and energy are still zero, because an
    // integral needs a second row to span any time.
    EXPECT_TRUE(std::regex_match(g.rows[0].rest, std::regex(R"([0-9T:.-]+Z,5\.0,0\.50,2\.500,CV,0,0\.000000,0\.000000)")))
        << g.rows[0].rest;
    RunOptions b;
    b.args = {"--com1", sim.path(), "--display=headless", "--log", "/nonexistent/x.csv",
              "--script", dir / "s.txt"};
    b.input = "1\n";
    const auto bad = test_support::run_program(ZULAN_BIN, b);
    // The run differs from the good one in its log path, so the failure comes from the log. The
    // program has to refuse and name the path, and not go on without the log.
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("/nonexistent/x.csv"), std::string::npos) << bad.err;
}

} // namespace

// ---------------------------------------------------------------------------------------
// serve: the address and strict lines (PyVISA's test, pyvisa_test.py, covers the commands)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

TEST(ZulctlServe, AnotherAddressIsWarnedAboutAndOverlongOrBinaryLinesAreRefused) {
    SimSupply sim;
    RunOptions o;
    o.signal_on_output = "";
    o.signal_number = SIGTERM;
    o.signal_delay_s = 1.5;
    const auto open = zulctl_on(sim, {"serve", "--listen", "0.0.0.0:0"}, o);
    EXPECT_EQ(open.exit_code, 0) << open.err;
    EXPECT_NE(open.err.find("warning"), std::string::npos) << open.err;
    EXPECT_NE(open.err.find("no authentication"), std::string::npos) << open.err;
    EXPECT_EQ(commands(sim).back(), "ENDS");

    // On the machine's own address: no warning. A client's overlong and binary lines. The
    // port is a free one chosen here.
    const int port = free_port();
    ASSERT_NE(port, 0);
    std::string answers;
    sim.clear_log();
    RunResult served;
    std::thread again([&] {
        RunOptions r2;
        r2.signal_on_output = "";
        r2.signal_number = SIGINT;
        r2.signal_delay_s = 3;
        served = zulctl_on(sim, {"serve", "--listen", "127.0.0.1:" + std::to_string(port)}, r2);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const int c = connect_to(port);
    ASSERT_GE(c, 0);
    const std::string out = std::string(5000, 'V') + "\nVOLT 7\x01\nVOLT 2\nSYST:ERR?\nSYST:ERR?\nSYST:ERR?\nVOLT?\n";
    ASSERT_EQ(write(c, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    char buf[512];
    const auto end = std::chrono::steady_clock::now() + test_support::limit(std::chrono::seconds(2));
    while (std::count(answers.begin(), answers.end(), '\n') < 4 && std::chrono::steady_clock::now() < end) {
        const ssize_t got = recv(c, buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0)
            answers.append(buf, static_cast<size_t>(got));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(c);
    again.join();
    EXPECT_EQ(served.exit_code, 0) << served.err;
    EXPECT_EQ(served.err.find("warning"), std::string::npos) << served.err;
    EXPECT_EQ(answers, "-223,\"Too much data;a line of more than 256 bytes\"\n"
                       "-101,\"Invalid character;byte 0x01 at column 7\"\n0,\"No error\"\n2.0\n");
    const auto cmds = commands(sim);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "VOLT020"), 1) << "only the good line reached the supply";
    for (const auto& x : cmds)
        EXPECT_NE(x, "VOLT070");
}

} // namespace

#include <fcntl.h>
#include <sys/file.h>

namespace {

// Sends one query line and reads its answer line.
std::string ask(int fd, const std::string& query) {
    // The newline ends the line for the server. The query has to produce an answer, because the
    // loop below blocks until one arrives or the connection closes; a command without '?' would
    // leave it waiting.
    const std::string q = query + "\n";
    if (write(fd, q.data(), q.size()) != static_cast<ssize_t>(q.size()))
        return "(write failed)";
    std::string a;
    char c;
    // Reads a byte at a time so that nothing after the newline is taken, and the next call starts
    // at its own answer. If the connection ends early, the text so far is returned, possibly
    // empty.
    while (read(fd, &c, 1) == 1 && c != '\n')
        a += c;
    return a;
}

TEST(ZulctlServe, AReadingFollowsTheSupplyWithin200Ms) {
    SimSupply sim;
    const int port = free_port();
    RunResult served;
    RunOptions o;
    o.signal_number = SIGINT;
    o.signal_delay_s = 3;
    std::thread server([&] { served = zulctl_on(sim, {"serve", "--listen", "127.0.0.1:" + std::to_string(port)}, o); });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const int c = connect_to(port);
    ASSERT_GE(c, 0);
    // This query comes before the change on purpose: if the server keeps readings, it now holds
    // 5.0 V and has to replace it in time.
    EXPECT_EQ(ask(c, "MEAS:VOLT?"), "5.0");
    {
        // The front panel turns the voltage down, as a person at the supply would.
        auto lock = sim.sim().lock();
        // Sets the voltage inside the simulator and not over the wire, so the server learns of it
        // only by reading. The lock is held for this block alone, or the simulator could not
        // answer the server's next poll.
        sim.sim().supply().command("VOLT030", 0);
    }
    // Just over the 200 ms that the answer may lag behind.
    std::this_thread::sleep_for(std::chrono::milliseconds(210));
    EXPECT_EQ(ask(c, "MEAS:VOLT?"), "3.0");
    // Two queries on one line give one answer line, joined by a semicolon. 3.0 V across the same
    // load is 0.30 A, so voltage and current both reflect the change.
    EXPECT_EQ(ask(c, "MEAS:CURR?;OUTP:MODE?"), "0.30;CV");
    close(c);
    server.join();
    EXPECT_EQ(served.exit_code, 0) << served.err;
}

TEST(ZulctlPorts, EachDeviceWithWhetherItCanBeOpened) {
    const char* dev = "/dev/ttyS0";
    // O_NOCTTY keeps the port from becoming the test's controlling terminal, and O_NONBLOCK keeps
    // open() from waiting for a carrier. If the machine has no such port, the test is skipped.
    const int fd = open(dev, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        GTEST_SKIP() << dev << " cannot be opened here";
    // The descriptor is already open here but not locked, and the port still has to be listed as
    // ok. The lock taken below is what turns the state into "in use".
    const auto free = zulctl({"ports"});
    ASSERT_EQ(free.exit_code, 0);
    EXPECT_TRUE(std::regex_search(free.out, std::regex("(^|\n)/dev/ttyS0 +ok\n"))) << free.out;
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    const auto held = zulctl({"--json", "ports"});
    // Closing the descriptor also releases the lock. The listing was made before, so the result is
    // not affected.
    close(fd);
    EXPECT_NE(held.out.find(R"({"path":"/dev/ttyS0","target":"","state":"in use"})"), std::string::npos) << held.out;
    // The shape of a line: the path, an optional link target after "->", and the state, whatever
    // it says.
    for (const auto& l : lines_of(free.out))
        EXPECT_TRUE(std::regex_search(l, std::regex("^/dev/\\S+( -> \\S+)? +\\S"))) << l;
}

// ---------------------------------------------------------------------------------------
// Replies proven before they are used: a supply that doubles its replies or hears other
// digits never makes zulctl print or report success; one back with lower limits is probed
// first under serve, and a value above them is refused, never sent.

TEST(ZulctlFraming, DoubledRepliesAreNoListAndNoProgram) {
    SimSupply sim;
    // Builds one correct reply of each kind, nine presets and ten steps, and has the supply send
    // it twice. The first half alone would read as a good list, so the command has to notice the
    // lines that follow it.
    std::string presets, steps;
    for (int i = 0; i < 9; ++i)
        presets += "050100\r";
    for (int i = 0; i < 10; ++i)
        steps += std::to_string(i) + "0501000010\r";
    sim.sim().answer("GETM0", presets + presets);
    sim.sim().answer("GETP", steps + steps);
    TempDir dir;
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"preset list", {"preset", "list"}},
        {"program get", {"program", "get"}},
        {"program get FILE", {"program", "get", dir / "p.zul"}},
    };
    for (const auto& c : cases) {
        const auto r = zulctl_on(sim, c.args);
        EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        // The check runs after all three cases, but the file can come from the last one only. A
        // refused reply must not leave a file behind.
        EXPECT_FALSE(std::filesystem::exists(dir / "p.zul")) << c.name;
    }
}

// zulctl's waits end once a reply is complete and quiet: a doubled reading, set-point or
// probe reply (its second copy following at once) is still seen whole and refused, and
// status prints nothing. A loaded machine can hold the simulated supply's thread between the
// two copies for longer than that quiet time, which no real line does (a UART's bytes come at
// the line's pace whatever the computer is doing), so a case is tried up to three times; a
// zulctl that does not wait for the quiet takes the first copy every time.
TEST(ZulctlFraming, ADoubledReplyIsSeenWholeAndRefused) {
    const struct {
        const char* name;
        const char* command;   // answered doubled; null: every reply doubled
        int exit_code;
        const char* said;
    } cases[] = {
        {"GETD", "GETD", 1, "GETD"},
        {"GEEP", "GEEP", 1, "GEEP"},
        {"every reply, the probe's too", nullptr, 3, "no supply answered (3 probes)"},
    };
    for (const auto& c : cases) {
        SimSupply sim;
        if (c.command == nullptr) {
            zulsim::Simulator::Hostile doubled;
            doubled.double_reply = true;
            sim.sim().hostile(doubled);
        } else {
            sim.sim().answer(c.command, std::string(c.command) == "GETD" ? "0500500\r0500500\r"
                                                                         : "V050\rC100\rV050\rC100\r");
        }
        // Tried again unless refused as it must be: a late copy can also end in another
        // failure with the same exit code (ENDS's echo spoilt by it) after a printed reading.
        const auto as_meant = [&c](const RunResult& r) {
            return r.exit_code == c.exit_code && r.out.empty() && r.err.find(c.said) != std::string::npos;
        };
        auto r = zulctl_on(sim, {"status"});
        for (int again = 0; again < 2 && !as_meant(r); ++again)
            r = zulctl_on(sim, {"status"});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.name << ": " << r.err;
    }
}

TEST(ZulctlFraming, AWrongEchoFailsTheCommandNamingIt) {
    SimSupply sim;
    zulsim::Simulator::Hostile other_digits;
    other_digits.echo_from = "0123456789";
    other_digits.echo_to = "1234567890";
    sim.sim().hostile(other_digits);
    TempDir dir;
    std::ofstream(dir / "p.zul") << "120 100 00 05\r\n" << [] {
        std::string rest;
        for (int i = 0; i < 9; ++i)
            rest += "000 000 00 00\r\n";
        return rest;
    }();
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* named;
    } cases[] = {
        {"set", {"set", "--voltage", "12"}, "VOLT120"},
        // The value beside the command, and what was not sent, by its value.
        {"set both", {"set", "--voltage", "12", "--current", "1"}, "VOLT120 (voltage 12.0 V): "},
        {"set both", {"set", "--voltage", "12", "--current", "1"}, "; current 1.00 A not sent"},
        {"preset set", {"preset", "set", "2", "12", "1"}, "PROM2120100"},
        {"preset recall", {"preset", "recall", "3"}, "RUNM3"},
        {"program run", {"program", "run", dir / "p.zul"}, "PROP0"},
    };
    for (const auto& c : cases) {
        sim.clear_log();
        const auto r = zulctl_on(sim, c.args);
        EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(sim.received().find("RUNP"), std::string::npos) << c.name;
        EXPECT_EQ(sim.received().find("PROP1"), std::string::npos) << c.name;
    }
}

TEST(ZulctlFraming, ServeProbesASupplyBackWithLowerLimitsAndRefusesBeyondThem) {
    TempDir dir;
    const std::string link = dir / "ttyUSB0";
    SimSupply sim("--link " + link);
    const int port = free_port();
    RunResult served;
    RunOptions o;
    o.signal_number = SIGINT;
    o.signal_delay_s = 8;
    std::thread server([&] {
        o.args = {"--port", link, "serve", "--listen", "127.0.0.1:" + std::to_string(port)};
        served = test_support::run_program(ZULCTL_BIN, o);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const int c = connect_to(port);
    ASSERT_GE(c, 0);
    EXPECT_EQ(ask(c, "MEAS:VOLT?"), "5.0");
    sim.sim().hang_up();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ask(c, "MEAS:VOLT?");   // finds the device gone
    sim.sim().answer("GMAX", "150100\r");   // 15.0 V, 1.00 A
    // The server looks for the device while it is gone and probes it as soon as it is back,
    // whether a client asks or not.
    sim.clear_log();
    sim.sim().come_back();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ask(c, "*CLS;*OPC?");   // the errors of the outage gone
    EXPECT_EQ(ask(c, "VOLT 25;:SYST:ERR?"), "-222,\"Data out of range;voltage 25 is above the limit 15.0 V\"");
    EXPECT_EQ(ask(c, "VOLT 12;:SYST:ERR?"), "0,\"No error\"");
    close(c);
    server.join();
    const std::string got = sim.received();
    EXPECT_EQ(got.find("VOLT250"), std::string::npos) << shown(got);
    EXPECT_NE(got.find("VOLT120"), std::string::npos) << shown(got);
    EXPECT_EQ(got.rfind("GMAX\rGEEP\rSESS\r", 0), 0u)
        << "the returning supply was not probed, read and taken under remote control first: " << shown(got);
    EXPECT_EQ(served.exit_code, 0) << served.err;
}

} // namespace

// ---------------------------------------------------------------------------------------
// One-shot commands: closed standard streams, a supply silent after the probe, a signal.

namespace {

struct Spawned {
    // Follows the shell's convention: the program's own code, or 128 plus the signal number if a
    // signal killed it. A signal that zulctl handled and one that killed it thus give the same
    // number, so the tests check ENDS on the wire as well.
    int exit_code = -1;
    std::string out, err;
};

// Runs zulctl with the given standard descriptors closed (the others to files); when
// signal_on is given, sends sig once the supply has received that text.
Spawned spawn_zulctl(SimSupply& sim, const Words& args, const std::vector<int>& closed = {},
                     const std::string& signal_on = "", int sig = 0) {
    TempDir dir;
    const std::string out = dir / "out", err = dir / "err";
    std::vector<std::string> argv_s = {ZULCTL_BIN, "--port", sim.path()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int n = open("/dev/null", O_RDONLY);
        dup2(n, 0);
        dup2(o, 1);
        dup2(e, 2);
        for (int fd : {o, e, n})
            if (fd > 2)
                close(fd);
        for (int fd : closed)
            close(fd);
        std::vector<char*> argv;
        for (auto& a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (!signal_on.empty() && sim.wait_received(signal_on, 20))
        kill(pid, sig);
    int status = 0;
    for (int i = 0; i < 3000 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    Spawned r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = test_support::slurp(out);
    r.err = test_support::slurp(err);
    test_support::show_on_failure(test_support::command_line(argv_s), r.err);
    return r;
}

// A program file of ten steps, as CSV.
std::string ten_steps(const TempDir& dir) {
    // Step s is set to s volts, so the ten PROP commands differ in more than their step number.
    // The returned path is valid as long as dir exists.
    std::string text = "step,voltage_V,current_A,minutes,seconds\n";
    for (int s = 1; s <= 10; ++s)
        text += std::to_string(s) + "," + std::to_string(s) + ",0.5,0,5\n";
    std::ofstream(dir / "ten.csv") << text;
    return dir / "ten.csv";
}

} // namespace

// A closed standard stream is not the serial device: the wire carries the command's bytes
// only, and no '/' or CR from the probe.
TEST(ZulctlStreams, EachStandardStreamClosedLeavesTheWireClean) {
    SimSupply sim;
    struct Case {
        Words args;
        int closed;
        Words wire;
        int exit_code;   // standard output closed: the output is lost, which is told, exit 1
    };
    const std::vector<Case> cases = {
        {{"status"}, 1, {"GMAX", "SESS", "GETD", "GEEP", "ENDS"}, 1},
        {{"status"}, 2, {"GMAX", "SESS", "GETD", "GEEP", "ENDS"}, 0},
        {{"status"}, 0, {"GMAX", "SESS", "GETD", "GEEP", "ENDS"}, 0},
        {{"set", "--voltage", "7"}, 2, {"GMAX", "SESS", "VOLT070", "ENDS"}, 0},
        {{"set", "--voltage", "7"}, 1, {"GMAX", "SESS", "VOLT070", "ENDS"}, 1},
        {{"preset", "list"}, 1, {"GMAX", "SESS", "GETM0", "GETM0", "ENDS"}, 1},
        {{"--json", "status"}, 1, {"GMAX", "SESS", "GETD", "GEEP", "ENDS"}, 1},
        {{"log", "-"}, 1, {"GMAX"}, 1},   // refused before SESS: nothing would be read
        {{"watch", "--format", "csv", "--count", "1"}, 1, {"GMAX"}, 1},
    };
    for (const auto& c : cases) {
        sim.clear_log();
        const auto r = spawn_zulctl(sim, c.args, {c.closed});
        const std::string what = c.args[0] + " " + c.args.back() + " with " + std::to_string(c.closed) + " closed";
        EXPECT_EQ(r.exit_code, c.exit_code) << what << ": " << r.err;
        if (c.closed == 1) {
            EXPECT_EQ(lines_of(r.err).size(), 1u) << what << ": " << r.err;
            EXPECT_NE(r.err.find("standard output is closed"), std::string::npos) << what << ": " << r.err;
            EXPECT_EQ(r.err.rfind(c.args[0] == "--json" ? "{\"error\":" : "zulctl: ", 0), 0u) << what << ": " << r.err;
        }
        EXPECT_EQ(commands(sim, true), c.wire) << what;
        std::string expected;
        for (const auto& w : c.wire)
            expected += w + "\r";
        EXPECT_EQ(sim.received(), expected) << what << ": " << shown(sim.received());
    }
    // stderr a file, not a terminal: no probe mark in it either.
    const auto r = spawn_zulctl(sim, {"status"});
    EXPECT_EQ(r.err.find('/'), std::string::npos) << shown(r.err);
}

// The supply echoes its probe, then falls silent: every one-shot command is exit code 1,
// says what it did not do, claims nothing on stdout, and sends no setting.
TEST(ZulctlFaults, ASupplySilentAfterTheProbeIsExitCode1ForEveryCommand) {
    TempDir dir;
    const std::string file = ten_steps(dir);
    struct Case {
        Words args;
        const char* said;
    };
    const std::vector<Case> cases = {
        {{"status"}, "did not answer"},
        {{"set", "--voltage", "7"}, "did not answer SESS"},
        {{"set", "--voltage", "7", "--current", "1"}, "did not answer SESS; nothing sent"},
        {{"--json", "set", "--voltage", "7"}, "{\"error\":\"the supply did not answer SESS; nothing sent\",\"exit_code\":1}"},
        {{"preset", "set", "3", "7", "1"}, "did not answer SESS"},
        {{"preset", "recall", "3"}, "did not answer SESS"},
        {{"preset", "list"}, "did not answer SESS"},
        {{"program", "put", file}, "did not answer SESS"},
        {{"program", "get"}, "did not answer SESS"},
        {{"program", "stop"}, "did not answer SESS"},
        {{"local"}, "did not answer ENDS"},
    };
    for (const auto& c : cases) {
        // A new supply for each case, since the dropped echo would otherwise silence the probe of
        // the next one.
        SimSupply sim;
        // The probe is echoed and answered; from its echo's CR on no echo and no reply (the
        // next command follows its reply, milliseconds later).
        for (const char* cmd : {"GETD", "GEEP", "GETM0", "GETP"})
            sim.sim().answer(cmd, "");
        // Watches what the supply sent, not what it received, so the echo of the probe has gone
        // out before the echo is turned off. The short sleep of 200 microseconds matters: the next
        // command follows within milliseconds. After 10 s the thread gives up, so join() cannot
        // hang.
        std::thread silence([&] {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (sim.sim().sent().find("GMAX\r") == std::string::npos && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            sim.sim().set_drop_echo(1.0);
        });
        const auto r = zulctl_on(sim, c.args);
        silence.join();
        EXPECT_EQ(r.exit_code, 1) << c.args[0] << " " << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.args[0] << " " << c.args.back();
        // Searches the raw bytes, so that even the beginning of a setting command without its CR
        // would count.
        for (const char* setting : {"VOLT", "CURR", "PROM", "PROP", "RUNM", "RUNP"})
            EXPECT_EQ(sim.received().find(setting), std::string::npos)
                << c.args[0] << " " << c.args.back() << ": " << shown(sim.received());
    }
    // Silent part way through a program: what was written and what not.
    SimSupply sim;
    // Here the supply falls silent in the middle of the program, so some steps are stored and
    // others are not, and the message has to say which.
    std::thread silence([&] {
        if (sim.wait_received("PROP4"))
            sim.sim().set_drop_echo(1.0);
    });
    const auto r = zulctl_on(sim, {"program", "put", file});
    silence.join();
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The step that lost its echo is PROP4, or a later one when the silence came late.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(did not answer PROP(\d): steps 0-(\d) written, (\d)-9 not)")))
        << r.err;
    // k is the step left without an answer. For k = 4 the message has to read "steps 0-3 written,
    // 4-9 not": the written range ends one before k, and the open range begins with k itself.
    const int k = std::stoi(m[1]);
    EXPECT_GE(k, 4) << r.err;
    EXPECT_EQ(std::stoi(m[2]), k - 1) << r.err;
    EXPECT_EQ(std::stoi(m[3]), k) << r.err;
    const auto c = commands(sim);
    // Steps 0 to k were begun, which makes k + 1: for k = 4 the four written ones and the one
    // without its echo.
    EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const std::string& x) { return x.rfind("PROP", 0) == 0; }), k + 1)
        << "no step after the one without its echo";
}

// A signal during a one-shot command: the exchange in progress finishes, ENDS follows, and
// the exit code is 128+N with one line.
TEST(ZulctlSignals, ASignalDuringAOneShotCommandEndsItWithEnds) {
    TempDir dir;
    const std::string file = ten_steps(dir);
    struct Case {
        Words args;
        const char* on;   // the signal once the supply received this
        int sig;
        const char* said;
    };
    const std::vector<Case> cases = {
        {{"status"}, "GETD\r", SIGINT, "stopped by SIGINT (ENDS sent)"},
        {{"status"}, "SESS\r", SIGTERM, "stopped by SIGTERM (ENDS sent)"},
        {{"set", "--voltage", "7", "--current", "1"}, "VOLT070\r", SIGINT, "stopped by SIGINT (ENDS sent)"},
        {{"program", "put", file}, "PROP3", SIGINT, "written"},
        {{"program", "run", file}, "PROP3", SIGTERM, "written"},
        {{"preset", "list"}, "GETM0\r", SIGHUP, "stopped by SIGHUP"},
    };
    for (const auto& c : cases) {
        SimSupply sim;
        const auto r = spawn_zulctl(sim, c.args, {}, c.on, c.sig);
        EXPECT_EQ(r.exit_code, 128 + c.sig) << c.args[0] << " " << c.on << ": " << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.args[0] << " " << c.on << ": " << r.err;
        // The command in progress was finished (its whole line went out), then ENDS, and
        // nothing after it; a run was never started.
        const auto w = commands(sim, true);
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w.back(), "ENDS") << c.args[0] << " " << c.on;
        EXPECT_EQ(std::count(w.begin(), w.end(), "ENDS"), 1) << c.args[0];
        const std::string on = std::string(c.on).substr(0, std::string(c.on).find('\r'));
        EXPECT_TRUE(std::any_of(w.begin(), w.end(), [&](const std::string& x) { return x.rfind(on, 0) == 0; }))
            << c.args[0] << " " << c.on;
        for (const auto& x : w)
            EXPECT_NE(x.rfind("RUNP", 0), 0u) << c.args[0];
        // What it says it left undone did not go out.
        if (c.args[0] == "set") {
            EXPECT_EQ(r.err.find("current 1.00 A not sent") != std::string::npos,
                      std::find(w.begin(), w.end(), "CURR100") == w.end())
                << r.err;
        }
        // What it says it wrote is what went out.
        const size_t at = r.err.find("steps 0-");
        if (at != std::string::npos) {
            const int last = std::atoi(r.err.c_str() + at + 8);
            EXPECT_EQ(std::count_if(w.begin(), w.end(), [](const std::string& x) { return x.rfind("PROP", 0) == 0; }),
                      last + 1)
                << r.err;
        }
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        auto lock = sim.sim().lock();
        EXPECT_FALSE(sim.sim().supply().remote()) << c.args[0] << ": left under remote control";
        EXPECT_FALSE(sim.sim().supply().running()) << c.args[0];
    }
}

// The log file is opened only once the supply answered; --append adds to a matching log
// only; the silence note carries the time of the first missed reading; --duration holds.
TEST(ZulctlLog, OpenedAfterTheProbeAppendedOnlyToItsOwnKindNotesAndDuration) {
    TempDir dir;
    const std::string old = dir / "old.csv";
    test_support::spit(old, "an old log\n");
    {
        SimSupply silent("--silent");
        // Three ways of failing before a supply has answered: no such port, a silent supply, and a
        // silent supply with --append. The old contents have to survive, so the file may not be
        // truncated or added to this early.
        for (const Words& args : {Words{"--port", "/nonexistent/tty", "log", old}, Words{"--port", silent.path(), "log", old},
                                  Words{"--port", silent.path(), "log", old, "--append"}}) {
            const auto r = zulctl(args);
            EXPECT_NE(r.exit_code, 0) << args[1];
            EXPECT_EQ(test_support::slurp(old), "an old log\n") << args[1] << ": the old log was touched";
        }
    }
    SimSupply sim("--load 10");
    const std::string log = dir / "run.csv";
    // 0.7 s at 0.2 s gives rows at about 0, 0.2, 0.4 and 0.6. The two runs make about eight, and
    // at least six are required below.
    ASSERT_EQ(zulctl_on(sim, {"log", log, "--interval", "0.2", "--duration", "0.7"}).exit_code, 0);
    const std::string first = test_support::slurp(log);
    ASSERT_EQ(zulctl_on(sim, {"log", log, "--append", "--interval", "0.2", "--duration", "0.7"}).exit_code, 0);
    const std::string both = test_support::slurp(log);
    ASSERT_EQ(both.substr(0, first.size()), first) << "append changed what was there";
    const Log g = read_log(both);
    // Still the five lines of the first run: the second adds notes instead of a header of its own.
    // read_log() files them under notes because they stand after the column row.
    ASSERT_EQ(g.header.size(), 5u) << both;
    ASSERT_GE(g.notes.size(), 2u) << both;
    EXPECT_EQ(g.notes[0].rfind("# appended by zulctl ", 0), 0u) << g.notes[0];
    EXPECT_GE(g.rows.size(), 6u) << both;
    // Refused: not a log, or another port's log; the file stays as it was.
    for (const auto& [text, why] : std::vector<std::pair<std::string, std::string>>{
             {"an old log\n", "not a log"},
             {"# zulctl 1.0.0\n# port /dev/ttyUSB9\n# start x\n# set-point 1 V 1 A\n# limits 1 V 1 A\n" +
                  std::string("time_s,time_utc,voltage_V,current_A,power_W,mode,running,charge_Ah,energy_Wh\n"),
              "another port"},
             {"# zulctl 1.0.0\n# port " + sim.path() + "\ntime_s,voltage_V,current_A,power_W,mode,charge_Ah,energy_Wh\n",
              "other columns"}}) {
        // Each text fails in a different way: no log at all, a log of another port, and the right
        // port with other columns. The last would put values under the wrong headings if it were
        // accepted. The code is 2, and not a byte may change.
        test_support::spit(old, text);
        const auto r = zulctl_on(sim, {"log", old, "--append", "--duration", "0.3"});
        EXPECT_EQ(r.exit_code, 2) << why << r.err;
        EXPECT_EQ(test_support::slurp(old), text) << why;
    }

    // The supply falls silent during the log: the note names the first reading missed.
    sim.clear_log();
    // An empty answer leaves the echo working and takes away the reading alone, starting 1.5 s
    // into the log.
    std::thread silence([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        sim.sim().answer("GETD", "");
    });
    const auto r = zulctl_on(sim, {"log", "-", "--interval", "0.5", "--duration", "5"});
    silence.join();
    // Stands after join(), so the thread cannot set the empty answer again once it has been
    // removed. The runs below need real readings.
    sim.sim().forget_answers();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const Log s = read_log(r.out);
    ASSERT_FALSE(s.notes.empty()) << r.out;
    ASSERT_EQ(s.notes[0].rfind("# no answer since ", 0), 0u) << s.notes[0];
    // The text "# no answer since " is 18 characters long, so the number begins there. It is a
    // time on the scale of the time_s column and can be compared with the rows.
    const double since_t = std::stod(s.notes[0].substr(18));
    // Finds the last row before the silence. The first reading missed is due 0.5 s after it, so a
    // gap of 1.0 s or more would mean that the note carries the time of a later one.
    double last_row = 0;
    for (const auto& row : s.rows)
        if (row.t < since_t)
            last_row = row.t;
    EXPECT_LT(since_t - last_row, 1.0) << "the note is a reading or two late\n" << r.out;
    // What a command takes beside its duration (start, probe, session, end), on this machine
    // now: a status, measured in the same run (a sanitizer build starts slowly).
    const double overhead = zulctl_on(sim, {"status"}).seconds;
    // --duration 5 at 0.5 s intervals: over within one exchange of the 5 s (a silent GETD,
    // 0.4 s; before: up to an interval more).
    EXPECT_LT(r.seconds, 5.0 + 0.45 + overhead + 0.3) << "beside " << overhead << " s\n" << r.out;

    // --duration with a long interval: the command ends at its end, not at the next reading.
    const auto d = zulctl_on(sim, {"log", "-", "--interval", "2", "--duration", "3"});
    EXPECT_EQ(d.exit_code, 0);
    // Readings fall at 0 and 2 s, and the next would be due at 4 s. The command has to wait on
    // until 3 s and stop there, neither ending after its last reading nor staying for the next.
    EXPECT_GE(d.seconds, 3.0);
    EXPECT_LT(d.seconds, 3.0 + overhead + 0.3) << "beside " << overhead << " s\n" << d.out;
}

TEST(ZulctlWatch, CsvFromWatchAndJsonLinesFromLog) {
    SimSupply sim("--load 10");
    const auto c = zulctl_on(sim, {"watch", "--format", "csv", "--interval", "0", "--count", "3"});
    ASSERT_EQ(c.exit_code, 0) << c.err;
    const Log g = read_log(c.out);
    // The CSV of watch has the same header and columns as a log file, so read_log() reads it
    // unchanged.
    EXPECT_EQ(g.header.size(), 5u) << c.out;
    ASSERT_EQ(g.rows.size(), 3u) << c.out;
    EXPECT_TRUE(std::regex_match(g.rows[0].rest, std::regex(R"([0-9T:.-]+Z,5\.0,0\.50,2\.500,CV,0,[0-9.]+,[0-9.]+)")))
        << g.rows[0].rest;
    const auto j = zulctl_on(sim, {"log", "-", "--format", "json", "--interval", "0.2", "--duration", "0.5"});
    ASSERT_EQ(j.exit_code, 0) << j.err;
    const auto lines = lines_of(j.out);
    ASSERT_GE(lines.size(), 3u) << j.out;
    // In JSON the header becomes the first object, with the port, the start, the set-points and
    // the limits. The readings begin with lines[1] and carry the names of the CSV columns.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\{"program":"zulctl","version":"[0-9.]+","port":".*","start":".*",)"
                                                      R"("voltage_set_V":5\.0,"current_set_A":1\.00,"voltage_max_V":30\.0,"current_max_A":2\.50\})")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\{"time_s":[0-9.]+,"time_utc":"[0-9T:.-]+Z","voltage_V":5\.0,)"
                                                      R"("current_A":0\.50,"power_W":2\.500,"mode":"CV","running":false,)"
                                                      R"("charge_Ah":[0-9.]+,"energy_Wh":[0-9.]+\})")))
        << lines[1];
    const auto w = zulctl_on(sim, {"--json", "watch", "--interval", "0", "--count", "1"});
    // Without --format, --json still gives the readings of watch as objects.
    EXPECT_NE(w.out.find("\"running\":false"), std::string::npos) << w.out;
    // log takes csv and json as its format; text is a usage error with code 2.
    EXPECT_EQ(zulctl_on(sim, {"log", "-", "--format", "text"}).exit_code, 2);
}
