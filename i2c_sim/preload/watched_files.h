// Files the simulated layer watches: descriptors opened through a mapped path and those opened
// relative to them. Their calls are traced, and made to fail on demand (I2C_SIM_FILE_FAULTS).
#pragma once

#include <stddef.h>

// Takes "CALL=ERRNO" words separated by blanks or commas ("fsync=EIO close=EIO"): every such
// call on a watched descriptor then fails with that errno. "CALL=SIGKILL" kills the program
// as it makes the call instead, and "#N" after either ("renameat2=SIGKILL#2") picks the Nth
// such call alone. False when a word is malformed.
bool watchedFilesStart(const char *faults);
void watchFile(int fd, const char *name);
void forgetFile(int fd);
bool isWatchedFile(int fd);
// The name a watched descriptor was opened by, for the trace.
const char *watchedFileName(int fd);
struct FileFault {
    int error; // the errno the call fails with, or 0
    bool kill; // the program dies as it makes the call
};
// What becomes of this call, counted among the calls of its name.
FileFault watchedFileFault(const char *call);
// Open flags and rename flags by name, as the trace prints them.
void openFlagNames(char *out, size_t size, int flags);
const char *renameFlagsName(unsigned flags);
