// What the floor programs share: the line a reading prints, built without stdio.
#pragma once

#include "build_settings.h"

#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

constexpr size_t FLOOR_LINE_SIZE = 96;

// Appends text to line at *used.
inline void floorAppend(char *line, size_t *used, const char *text, size_t length) {
    memcpy(line + *used, text, length);
    *used += length;
}

// The EZO RTD's reading text, up to its NUL, in the JSON around it.
inline size_t floorEzoLine(char *line, const unsigned char *reply, size_t received,
                           const char *end) {
    size_t used = 0;
    floorAppend(line, &used, "{ \"temperature\": ", 17);
    size_t length = 0;
    while (1 + length < received && reply[1 + length] != '\0')
        ++length;
    floorAppend(line, &used, reinterpret_cast<const char *>(reply + 1), length);
    floorAppend(line, &used, end, strlen(end));
    return used;
}

// One EZO RTD reading exchange, as ezortd makes it: the bytes received.
inline size_t floorEzoExchange(int bus, unsigned char *reply, size_t size) {
    flock(bus, LOCK_EX | LOCK_NB);
    ioctl(bus, 0x0703, EZORTD_ADDRESS);
    write(bus, "R", 1);
    usleep(1000000);
    ssize_t got = read(bus, reply, size);
    flock(bus, LOCK_UN);
    return got > 0 ? static_cast<size_t>(got) : 0;
}
