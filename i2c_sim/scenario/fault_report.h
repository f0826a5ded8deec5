// A fault in a scenario, told as "i2c-sim: FILE:LINE: what" and ending the program before it
// starts.
#pragma once

// Where a fault is: the file and its line, counted from 1.
struct Where {
    const char *file;
    long line;
};

// The word, if any, follows the message; control bytes are shown as \xHH.
[[noreturn]] void fail(const Where &where, const char *what, const char *word);
// A file that cannot be opened or read, told as the C library tells it.
[[noreturn]] void failFile(const char *path, int error);
