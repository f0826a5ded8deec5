// Decimal text to and from double, exactly as strtod and "%.3f" do in the C locale, with a
// fast path for the short plain numbers the circuit sends; anything else goes to the C library.
#pragma once

#include <stddef.h>

// The longest start of `text` that is a number, as strtod reads it: false when there is none.
bool decimalParse(const char *text, double *value);

// The value as "%.3f" writes it; the result is the length, as snprintf gives it.
int decimalFormat3(double value, char *out, size_t size);
