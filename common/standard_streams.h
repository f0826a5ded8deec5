// The standard streams: made sure of before a program opens its bus, and its output checked.
#pragma once

// Puts /dev/null, read-only, on any of descriptors 0, 1 and 2 that is closed, so that the bus
// never gets one of them and a write to a closed stream still fails.
void openStandardStreams();

// Closes standard output, where a failed write of the reading shows at last (a full disk, a
// closed pipe): 0, or -1 after printing the failure's line.
int closeStandardOutput();
