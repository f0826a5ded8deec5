// The daemon's output file, replaced whole so that a reader never sees it torn.
#pragma once

// Writes the line for `temperature` to `temporary`, flushes it to the disk and renames it over
// `path`. On any failure the old file stays as it was and `temporary` is removed; -1 is returned
// and nothing is printed.
int writeReadingFile(const char *path, const char *temporary, double temperature);
