// Scripted input (being written).
#include "platform/script.h"

namespace script {
void step() {}
void idle_pass() {}
void busy() {}
} // namespace script
