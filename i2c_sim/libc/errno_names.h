// Symbolic errno names, as scenarios, file faults and the trace write them.
#pragma once

// The errno for a name such as "EREMOTEIO", or 0 when the name is unknown.
int errnoFromName(const char *name);
// The name of an errno, or nullptr when it has none here.
const char *errnoName(int error);
