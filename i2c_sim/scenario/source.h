// A scenario file as a stream of lines, read to its end and not by its size (a pipe has none).
#pragma once

#include <stddef.h>
#include <stdio.h>

// Past these a scenario is refused, not cut: a line's bytes (its newline aside), and the file's.
constexpr size_t SCENARIO_LINE_MAX = 4096;
constexpr size_t SCENARIO_SIZE_MAX = size_t{64} << 20;

// The bytes read from a scenario: at most one past the limit, so that even a file of one
// endless line costs no more memory than a scenario may have.
struct Source {
    int fd;
    size_t left;
};

// The stream, or a fault told for the path.
FILE *openSource(const char *path, Source *source);
void closeSource(FILE *stream, Source *source);
