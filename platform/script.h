// Scripted input: drives the program without a person, for tests and demonstrations.
// See platform/README.md for the script format.
#pragma once

namespace script {

// Runs at every poll point: hands the next commands' events to the input layer, waits where
// the script says so, writes snapshots. Nothing when no script is loaded.
void step();

// The program's busy loops report their passes: pass_pause as a pass of a loop waiting for
// input (idle), timed waits as busy.
void idle_pass();
void busy();

} // namespace script
