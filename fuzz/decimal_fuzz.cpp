// The fast decimal conversions against the C library's: text to double as strtod reads it, and
// double to "%.3f" as printf writes it, bit for bit and byte for byte.
#include "decimal.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr size_t TEXT_MAX = 31; // the text field of an EZO RTD reply

void checkParse(const uint8_t *data, size_t size) {
    char text[TEXT_MAX + 1];
    size_t length = size < TEXT_MAX ? size : TEXT_MAX;
    memcpy(text, data, length);
    text[length] = '\0';
    char *end = nullptr;
    double expected = strtod(text, &end);
    double value = 0.0;
    bool found = decimalParse(text, &value);
    if (found != (end != text))
        abort();
    if (found && !isnan(expected) && memcmp(&value, &expected, sizeof value) != 0)
        abort();
}

void checkFormat(const uint8_t *data, size_t size) {
    double value = 0.0;
    if (size < sizeof value)
        return;
    memcpy(&value, data, sizeof value);
    char expected[400];
    char out[400];
    int expectedLength = snprintf(expected, sizeof expected, "%.3f", value);
    int length = decimalFormat3(value, out, sizeof out);
    if (length != expectedLength || strcmp(out, expected) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    if (data[0] & 1)
        checkFormat(data + 1, size - 1);
    else
        checkParse(data + 1, size - 1);
    return 0;
}
