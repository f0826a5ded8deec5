// A recording made on a board (i2c-sim --record) turned into the scenario that replays it.
#pragma once

#include <stdio.h>

// Writes the scenario to out; on a line it cannot convert, says where on standard error and
// returns false.
bool convertRecording(const char *path, FILE *out);
// i2c-sim --convert: the scenario on standard output; the status, 0 or 1.
int convertStatus(const char *path);
