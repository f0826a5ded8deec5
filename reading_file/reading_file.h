// The daemon's output file, replaced whole so that a reader never sees it torn, and kept on the
// card through a power cut.
#pragma once

// Writes the line for `temperature` as the file `name` in `directory`. The line goes into a
// spare file beside it, reaches the disk, and is swapped into place; the file it replaced stays
// as a spare. Writers keep apart with a lock on `guard`, a descriptor that only they lock (the
// bus node's): when another writer is at work, this one leaves the cycle to it. What stands in
// the directory and is not the writer's to clear is left where it is, and gone round.
// On any failure the file stays as it was: -1 is returned and nothing is printed.
int writeReadingFile(int guard, const char *directory, const char *name, double temperature);
