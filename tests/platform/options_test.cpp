// SPDX-License-Identifier: GPL-3.0-or-later
// zulan's command line: the table's check of every argument, what the platform pieces read
// from it, and the --help text made from the same table.
#include "platform/options.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace {

// Feeds argument lists to the options table and compares what comes back: the fault text, the
// values and flags read, and the help made from the rows. The arguments are state shared by the
// whole process: a test stores them with set, and check, value and flag then answer from that
// store. The fixture therefore empties it after each test, so that one test's arguments do not
// reach the next.
class Options : public ::testing::Test {
protected:
    void TearDown() override { options::set({}); }
};

TEST_F(Options, CheckNamesTheFirstFault) {
    const struct {
        std::vector<std::string> args;
        const char* fault;   // "" for none
    } cases[] = {
        {{}, ""},
        {{"--com1", "/dev/ttyUSB0", "--com2=/dev/ttyUSB1", "--simulate", "--no-mouse"}, ""},
        {{"--display=headless", "--script", "s.txt", "--scale", "3", "--port=2"}, ""},
        {{"--display", "window", "--port", "1", "--help", "--version"}, ""},
        {{"--comm1", "X"}, "unknown option --comm1"},
        {{"--com1", "X", "--bogus=1"}, "unknown option --bogus"},
        {{"-h"}, "unexpected argument \"-h\""},
        {{"file.zul"}, "unexpected argument \"file.zul\""},
        {{"--"}, "unexpected argument \"--\""},
        {{"--com1", ""}, "--com1 needs PATH"},
        {{"--com1="}, "--com1 needs PATH"},
        {{"--com1"}, "--com1 needs PATH"},
        {{"--com1", "--simulate"}, "--com1 needs PATH"},
        {{"--script"}, "--script needs FILE"},
        {{"--simulate=yes"}, "--simulate takes no value"},
        {{"--port", "3"}, "--port takes 1|2, not \"3\""},
        {{"--port", "01"}, "--port takes 1|2, not \"01\""},
        {{"--display=x11"}, "--display takes window|headless, not \"x11\""},
        {{"--scale", "9"}, "--scale takes 1..8, not \"9\""},
        {{"--scale", "0"}, "--scale takes 1..8, not \"0\""},
        {{"--scale", "2x"}, "--scale takes 1..8, not \"2x\""},
        {{"--scale", "99999999999999"}, "--scale takes 1..8, not \"99999999999999\""},
    };
    for (const auto& c : cases) {
        options::set(c.args);
        std::string shown;
        // The brackets keep an empty argument visible in a failure: --com1 with an empty value
        // prints as [--com1] [].
        for (const auto& a : c.args)
            shown += "[" + a + "] ";
        EXPECT_EQ(options::check(), c.fault) << shown;
    }
}

TEST_F(Options, ValuesAsThePlatformReadsThem) {
    options::set({"--com1", "/dev/a", "--display=headless", "--com1=/dev/b", "--no-mouse",
                  "--script", "x.txt"});
    EXPECT_EQ(options::value("--com1"), "/dev/b") << "the last one given counts";
    EXPECT_EQ(options::value("--display", "window"), "headless");
    EXPECT_EQ(options::value("--com2", "none"), "none");
    EXPECT_EQ(options::value("--script"), "x.txt");
    EXPECT_TRUE(options::flag("--no-mouse"));
    EXPECT_FALSE(options::flag("--simulate"));
    // --no is the beginning of --no-mouse, which was given, so a prefix match would wrongly answer
    // true here.
    EXPECT_FALSE(options::flag("--no")) << "only whole names";

    // A value is never taken from the next option, and faults do not hide what follows.
    options::set({"--com1", "--simulate", "--bogus", "--scale", "2"});
    EXPECT_EQ(options::value("--com1", "none"), "none");
    EXPECT_TRUE(options::flag("--simulate"));
    EXPECT_EQ(options::value("--scale"), "2");
}

TEST_F(Options, AddedRowsAreKnownAndFollowSimulate) {
    // The arguments are set before the row exists and not set again after it is added, so check
    // and value must consult the table as it stands when they are called.
    options::set({"--sim-test-only", "5"});
    EXPECT_EQ(options::check(), "unknown option --sim-test-only");
    options::add({{"--sim-test-only", "N", "a row added for this test", ""}});
    EXPECT_EQ(options::check(), "");
    EXPECT_EQ(options::value("--sim-test-only"), "5");
    const auto rows = options::table();
    size_t simulate = 0, added = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].name == "--simulate")
            simulate = i;
        if (rows[i].name == "--sim-test-only")
            added = i;
    }
    // If the added row is not found, added stays 0, which can never equal simulate + 1, so the
    // test fails then too.
    EXPECT_EQ(added, simulate + 1);
}

TEST_F(Options, HelpShowsEveryOptionOnALineOfItsOwn) {
    const std::string h = options::help("zulan");
    EXPECT_EQ(h.rfind("usage: zulan [options]\n", 0), 0u) << h;
    std::istringstream in(h);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    for (const auto& o : options::table()) {
        // The two closing spaces end the name and value column, as in "  --com1 PATH  "; without
        // them an option could also match the line of a longer name that begins the same way.
        const std::string left = "  " + o.name + (o.value.empty() ? "" : " " + o.value) + "  ";
        int found = 0;
        for (const auto& l : lines)
            if (l.rfind(left, 0) == 0) {
                ++found;
                // The whole line must match: two spaces, the name, at most one value word without
                // spaces, a gap of at least two spaces, then the help text.
                EXPECT_TRUE(std::regex_match(l, std::regex("  --[a-z0-9-]+( \\S+)?  +\\S.*"))) << l;
                EXPECT_NE(l.find(o.help), std::string::npos) << l;
            }
        EXPECT_EQ(found, 1) << o.name;
    }
    for (const char* word : {"ZULAN_COM1", "ZULAN_COM2", "SHELL", "DISPLAY", "Exit codes:"})
        EXPECT_NE(h.find(word), std::string::npos) << word;
    // The leading newline ties each exit code to the start of a line, so a digit elsewhere in the
    // text does not count.
    for (const char* code : {"\n  0  ", "\n  1  ", "\n  2  "})
        EXPECT_NE(h.find(code), std::string::npos) << code;
}

} // namespace
