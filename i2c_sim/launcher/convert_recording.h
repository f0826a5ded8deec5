// A recording made on a board (i2c-sim --record) turned into the scenario that replays it.
#pragma once

#include <stdio.h>

// Writes the scenario to out; on a line it cannot convert, says where on standard error and
// returns false.
bool convertRecording(const char *path, FILE *out);
