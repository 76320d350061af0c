// A wake-up for the main line's sleeps from other threads (the serial reader): signal()
// makes fd() readable until drain(). Safe from any thread.
#pragma once

namespace wakeup {

int fd();        // -1 when it could not be made: sleeps then stay short
void signal();
bool drain();   // true when it had been signalled

} // namespace wakeup
