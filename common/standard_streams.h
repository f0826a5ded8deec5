// The standard streams: made sure of before a program opens its bus, and its output checked.
#pragma once

// Puts a read-only placeholder (/dev/null, or a pipe's read end where /dev/null cannot be
// opened) on any of descriptors 0, 1 and 2 that is closed, so that the bus never gets one of
// them and a write to a closed stream still fails. Writes to a closed pipe or past a file-size
// limit then fail with EPIPE or EFBIG instead of killing the program. Returns -1, errno set,
// when no descriptor can be had for them (at the descriptor limit): the bus would then take one.
int openStandardStreams();

// Closes standard output, where a failed write of the reading shows at last (a full disk, a
// closed pipe): 0, or -1 after printing the failure's line.
int closeStandardOutput();
