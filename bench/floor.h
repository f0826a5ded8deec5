// What the floor programs share: the line a reading prints, built without stdio.
#pragma once

#include <stddef.h>
#include <string.h>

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
