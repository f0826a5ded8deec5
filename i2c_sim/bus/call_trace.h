// The trace lines of the bus node's calls, one each.
#pragma once

#include <stddef.h>

void traceOpenCall(const char *path, int flags, int fd, int error);
void traceIoctlCall(unsigned long request, unsigned long argument, int result, int error);
// result is the count moved, or -errno; bytes are what went out or came in.
void traceWriteCall(int address, const unsigned char *bytes, size_t count, long result);
void traceReadCall(int address, size_t asked, const unsigned char *bytes, long result);
void traceCloseCall(int result, int error);
void traceFlockCall(int operation, int result, int error);
