// The C library's own functions, those the preload layer stands in front of: every room below
// the preload layer calls these, never the wrapped names.
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

struct LibcFunctions {
    int (*open)(const char *, int, ...);
    int (*open64)(const char *, int, ...);
    int (*openat)(int, const char *, int, ...);
    int (*openat64)(int, const char *, int, ...);
    int (*open_2)(const char *, int);
    int (*open64_2)(const char *, int);
    int (*openat_2)(int, const char *, int);
    int (*openat64_2)(int, const char *, int);
    int (*ioctl)(int, unsigned long, ...);
    ssize_t (*read)(int, void *, size_t);
    ssize_t (*read_chk)(int, void *, size_t, size_t);
    ssize_t (*write)(int, const void *, size_t);
    ssize_t (*pwrite)(int, const void *, size_t, off_t);
    ssize_t (*pwrite64)(int, const void *, size_t, off64_t);
    int (*ftruncate)(int, off_t);
    int (*ftruncate64)(int, off64_t);
    int (*fsync)(int);
    int (*fdatasync)(int);
    int (*renameat)(int, const char *, int, const char *);
    int (*renameat2)(int, const char *, int, const char *, unsigned);
    int (*unlinkat)(int, const char *, int);
    int (*close)(int);
    int (*flock)(int, int);
    unsigned (*sleep)(unsigned);
    int (*usleep)(useconds_t);
    int (*nanosleep)(const struct timespec *, struct timespec *);
    int (*clock_nanosleep)(clockid_t, int, const struct timespec *, struct timespec *);
    int (*clock_gettime)(clockid_t, struct timespec *);
};

// Safe to call from any wrapper, even before the library's constructor has run.
const LibcFunctions &libc();

// Opens a file of the simulator's own (close-on-exec) on a descriptor above the standard ones:
// a program started with one of them closed finds it closed, as on a board, and never writes
// its output into the simulator's files. -1 and errno when it cannot be opened or moved.
int libcOpenAside(const char *path, int flags, mode_t mode = 0);
