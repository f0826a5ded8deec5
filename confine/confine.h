// The daemon's hold on the file system, narrowed to the tree its data directory lies in.
#pragma once

// Takes from the process, for good, the right to change anything outside `tree` (Landlock):
// creating, writing, truncating, removing or renaming a file or directory anywhere else fails
// with EACCES. Within `tree` the file's own permissions rule as before, and reading is left as
// it was. The rule holds the directory found at `tree` now, whatever is made again below it.
// Returns -1, leaving the process as it was, where the kernel has no Landlock (or a seccomp
// filter keeps it out) or `tree` is missing: the data directory, made there later, must still
// be written. Prints nothing.
int confineWrites(const char *tree);
