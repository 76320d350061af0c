// SPDX-License-Identifier: GPL-3.0-or-later
// Scripted input: drives the program without a person, for tests and demonstrations. A script
// is a list of line commands (format in platform/README.md); the zulan binary reads one with
// --script FILE, tests load one in-process with load_text or queue input directly.
//
// Every command but `wait` and `quiet` first waits until the program is idle: no input left
// unread (keys count as read for a loop that never looks at the keyboard: they wait in the
// BIOS buffer), the program in one of its busy loops (pass_pause) or waiting in getch, and
// nothing drawn, no input taken and no timed wait for at least 50 ms (`quiet MS` changes
// that) and 20 passes. So a scenario gives the same screens on every run, however loaded the
// machine. A program that does not become idle within 30 s ends the run: one line on stderr
// naming the script line, exit code 2.
#pragma once

#include <chrono>
#include <string>

namespace script {

// Loads a script; on a bad line returns false with "line N: what" in *error and loads
// nothing. With close_at_end the window's close button is pressed once the last command ran
// and the program is idle again (what --script does).
bool load_text(const std::string& text, std::string* error, bool close_at_end = false,
               const std::string& name = "script");
bool load_file(const std::string& path, std::string* error, bool close_at_end = true);
bool done();            // every command ran
void unload();          // forgets the script (tests)

// Direct input for in-process tests, queued at once, in order, without waiting for idle.
// Key names as in the script: "Enter", "F1", "a", "alt+r", "shift+Tab", "ctrl+c".
bool key(const std::string& name);
void text(const std::string& characters);
void move(int x, int y);          // screen pixels of the mode in use
void press(int button = 1);       // 1 left, 2 right
void release(int button = 1);
void click(int x, int y, int button = 1);

// The idle rule above, as it stands now.
bool idle();

// Called by the layer: at every poll point (loads --script on the first), on every pass of
// a loop waiting for input (pass_pause, getch) and on every pass of a timed wait.
void step();
void idle_pass();
void busy();
// When the script next needs a pass of the program (its quiet time ends, a wait is over);
// time_point::max() when it needs none.
std::chrono::steady_clock::time_point due();

} // namespace script
