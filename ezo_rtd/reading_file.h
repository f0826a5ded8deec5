// The daemon's output file, replaced whole so that a reader never sees it torn, and kept on the
// card through a power cut.
#pragma once

// Writes the line for `temperature` as the file `name` in `directory`. The line goes into a
// spare file beside it, reaches the disk, and is swapped into place; the file it replaced stays
// as a spare. When another writer is at work in the directory, this one leaves the cycle to it.
// On any failure the file stays as it was: -1 is returned and nothing is printed.
int writeReadingFile(const char *directory, const char *name, double temperature);
