// Recording on a board: the program's bus calls go to the real node, and the trace keeps each
// with its real result, in the lines the simulated bus writes.
#pragma once

#include "bus/descriptors.h"

#include <stddef.h>
#include <sys/types.h>

// Each returns the real call's result, with *error set when it is negative.
int passOpen(const char *path, int flags, int *error);
int passIoctl(BusFd *bus, unsigned long request, unsigned long argument, int *error);
ssize_t passWrite(const BusFd &bus, const void *bytes, size_t count, int *error);
ssize_t passRead(const BusFd &bus, void *buffer, size_t count, int *error);
