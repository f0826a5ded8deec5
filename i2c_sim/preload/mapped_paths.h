// Paths the simulated layer puts elsewhere: a program's fixed output directory into a test's
// own, or /dev/null out of reach. Only the open family is mapped.
#pragma once

#include <stddef.h>

// Takes "FROM=TO" pairs separated by ':' (I2C_SIM_MAP). Returns false when one is malformed.
bool mappedPathsStart(const char *map);
// The path that `path` stands for: its mapping written into `buffer`, or `path` itself.
// *mapped says whether a mapping applied.
const char *mappedPath(const char *path, char *buffer, size_t size, bool *mapped);
