// The run's own directory: the files behind the bus descriptors and the bus state they share.
#pragma once

#include <stddef.h>

// Makes $TMPDIR/i2c-sim.XXXXXX into dir, unless the environment names a run directory (dir is
// then left empty: it is not the launcher's to remove). False, with the error told, on a
// failure.
bool makeRunDirectory(char *dir, size_t size);
// One bus for the whole run: every process under it maps this file. False, with errno set.
bool makeStateFile(const char *dir);
// Removes what the preload layer made in dir, and dir; nothing when dir is empty.
void removeRunDirectory(const char *dir);
