// The main module's globals that the dialogs' library refers to; they live in shell.cpp,
// which the fuzzers do not link. The serial object is never set up: nothing is sent.
#include "app/shell.h"
#include "serial/SERIAL.h"

serial Ser_Com;
int16_t prog_command;
int32_t timer_count;
char keyin;
void Update_Volt_Data() {}
void Update_Curr_Data() {}
