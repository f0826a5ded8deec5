// The bus node, opened the one way every program opens it.
#pragma once

// Makes sure of the standard streams (openStandardStreams), so that the bus never takes one of
// their descriptors, then opens the node at `path` for reading and writing: its descriptor, or
// -1 with errno set. Prints nothing: each program tells the failure in its own words.
int openBus(const char *path);
