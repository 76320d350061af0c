// SPDX-License-Identifier: GPL-3.0-or-later
// A dialog composed as the program composes them: a saving bevel on the desktop with a title,
// fields, radio buttons, a check box, a separator and buttons. Compared with its golden
// picture, and gone without a trace when the frame is hidden; the desktop left then differs
// from the golden and is kept in the build tree.
#include "gui/bevel.h"
#include "gui/button.h"
#include "gui/checkbox.h"
#include "gui/gstring.h"
#include "gui/gtext.h"
#include "gui/line.h"
#include "gui/screen.h"

#include "tests/gui/widget_fixture.h"
#include "tests/support/framebuffer.h"

#include <filesystem>
#include <vector>

namespace {

using Composed = wt::Screen640;

TEST_F(Composed, DialogMatchesItsGoldenHidesWithoutATraceAndTheBareDesktopIsKeptInTheBuildTree)
{
    Screen desk;
    desk.fill(1);
    auto desktop = screen();

    Bevel frame;
    frame.init(170, 85, 275, 270, 0, 1);
    frame.show();
    Gtext title;
    title.init(250, 100, "Pre-Set", 0, 7, 2, 0);
    title.show();
    Line rule;
    rule.init(185, 122, 430, 122, 0, 1);
    rule.show();
    Gtext caption[2];
    Gstring field[2];
    const char* captions[] = {"Voltage :", "Current :"};
    const char* values[] = {"12.5", "1.00"};
    for (int i = 0; i < 2; ++i) {
        caption[i].init(185, 140 + 25 * i, captions[i], 0, 7, 1, 0);
        caption[i].show();
        field[i].init(275, 144 + 25 * i, 4, 0, 0);
        field[i].preset(values[i]);
        field[i].show();
    }
    Gradio memory[3];
    const char* labels[] = {"1", "2", "3"};
    for (int i = 0; i < 3; ++i) {
        memory[i].init(185, 200 + 20 * i, labels[i], 0);
        memory[i].show();
    }
    memory[1].check();
    Gcheckbox beep_box;
    beep_box.init(300, 200, "Beep", 0);
    beep_box.show();
    beep_box.check();
    Button ok, cancel;
    cancel.init(315, 310, "Cancel", 0, 0);
    ok.init(240, 310, "OK", 0, 0);
    ok.resize(cancel.Getw(), ok.Geth(), 0);
    ok.show();
    cancel.show();
    cancel.press();

    EXPECT_TRUE(fb::matches_golden("tests/gui/golden/composed_dialog.png"));

    frame.hide();
    frame.elim();
    EXPECT_EQ(screen(), desktop);

    // The bare desktop differs from the golden: its picture is kept at the golden's place in
    // the build tree, and nothing is written into the sources. (In this test alone: another
    // one matching the same golden at the same time would take the picture away again.)
    namespace fs = std::filesystem;
    const fs::path in_build = fs::path(ZULAN_BINARY_DIR) / "tests/gui/golden/composed_dialog-ACTUAL.png";
    const fs::path in_sources = fs::path(ZULAN_SOURCE_DIR) / "tests/gui/golden/composed_dialog-ACTUAL.png";
    EXPECT_FALSE(fb::matches_golden("tests/gui/golden/composed_dialog.png"));
    EXPECT_FALSE(fs::exists(in_sources)) << in_sources;
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(fb::read_png(in_build.string(), w, h, rgb)) << in_build;
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    const size_t middle = (size_t(240) * 640 + 320) * 3;   // where the dialog was: desktop blue
    EXPECT_EQ(rgb[middle], 0);
    EXPECT_EQ(rgb[middle + 1], 0);
    EXPECT_GT(rgb[middle + 2], 0);
    fs::remove(in_build);
}

} // namespace
