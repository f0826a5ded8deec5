// The numbers and errno names of a scenario, each refused with its line when it is wrong.
#pragma once

#include "scenario/fault_report.h"

// Decimal or 0x hex, from low to high. A leading zero is refused, so that no 010 is taken for
// octal 8.
long parseInteger(const Where &where, const char *word, long low, long high);
// A finite real number.
double parseReal(const Where &where, const char *word);
// An errno by its name ("EREMOTEIO").
int parseErrno(const Where &where, const char *word);
