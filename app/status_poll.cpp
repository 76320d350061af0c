// SPDX-License-Identifier: GPL-3.0-or-later
// The status poll and its pacing.
#include "app/status.h"

#include "protocol/COMPORT.h"
#include "protocol/DEVICE.h"
#include "protocol/RECORD.h"

#include <chrono>
#include <cstdio>
#include <cstring>

int32_t timer_count = 0;
Record Poll_Log;

void record_poll()
{
    if (!Poll_Log.file) return;
    if (record_row(Poll_Log, PSU) != 0) {
        std::fprintf(stderr, "zulan: %s: %s; the log ends here\n",
                     Poll_Log.path.empty() ? "standard output" : Poll_Log.path.c_str(),
                     std::strerror(Poll_Log.error));
        record_close(Poll_Log);
    }
}

namespace {

// The read-outs' freshness: when the last fresh reading came (steady seconds; 0 none yet),
// the polls failed since, and whether the read-outs were emptied.
double last_fresh_s = 0;
int failed_polls = 0;
bool readouts_empty = false;

double steady_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

int poll_status()
{
    copy_text(temp_normdata.volt, sizeof temp_normdata.volt, NormData.volt);
    copy_text(temp_normdata.curr, sizeof temp_normdata.curr, NormData.curr);
    const uint32_t before = readings_taken;
    GETD();
    record_poll();
    const double now = steady_seconds();
    if (last_fresh_s == 0) last_fresh_s = now;
    if (readings_taken == before) {
        // A reading kept from before is no reading: after a second without one, nothing shown.
        if (++failed_polls >= 2 && now - last_fresh_s >= 1.0 && !readouts_empty) {
            Clear_Readouts();
            readouts_empty = true;
        }
        return 0;
    }
    last_fresh_s = now;
    failed_polls = 0;
    if (readouts_empty || std::strcmp(NormData.volt, temp_normdata.volt) != 0) Update_Volt_Data();
    if (readouts_empty || std::strcmp(NormData.curr, temp_normdata.curr) != 0) Update_Curr_Data();
    else Update_Mode();
    readouts_empty = false;
    return 1;
}

