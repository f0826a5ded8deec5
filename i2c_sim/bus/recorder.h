// Recording on a board: the program's bus calls go to the real node, and the trace keeps each
// with its real result, in the lines the simulated bus writes.
#pragma once

#include "bus/descriptors.h"

#include <stddef.h>
#include <sys/types.h>

// Each returns the real call's result, with *error set when it is negative.
// path is the node the program named, for the trace; board the file opened for it.
int recordOpen(const char *path, const char *board, int flags, int *error);
int recordIoctl(BusFd *bus, unsigned long request, unsigned long argument, int *error);
ssize_t recordWrite(const BusFd &bus, const void *bytes, size_t count, int *error);
ssize_t recordRead(const BusFd &bus, void *buffer, size_t count, int *error);
