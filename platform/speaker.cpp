// The PC speaker (being written): silent for now.
#include "platform/runtime.h"

void sound(unsigned) {}
void nosound() {}
