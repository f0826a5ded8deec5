#include "decimal.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Integers up to 2^53 and powers of ten up to 10^22 are exact doubles, so one correctly
// rounded division gives the correctly rounded value of such a decimal.
constexpr uint64_t EXACT_MANTISSA_MAX = uint64_t{1} << 53;
constexpr int EXACT_POWER_MAX = 22;
constexpr double POWERS_OF_TEN[EXACT_POWER_MAX + 1] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// Below this, value * 1000 and its rounding error are both exact integers and fractions.
constexpr double FAST_FORMAT_MAX = 9007199254740.0;
constexpr int FIXED3_SIZE = 32;
constexpr double SPLITTER = 134217729.0; // 2^27 + 1

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// magnitude * 1000 as product + error exactly (Dekker's product, with no libm call): the halves
// of the split, times 1000, are exact.
double productError(double magnitude, double product) {
    double spread = SPLITTER * magnitude;
    double high = spread - (spread - magnitude);
    double low = magnitude - high;
    return (high * 1000.0 - product) + low * 1000.0;
}

// magnitude * 1000 rounded to an integer as printf rounds: to nearest, exact ties to even.
uint64_t thousandths(double magnitude) {
    double product = magnitude * 1000.0;
    double error = productError(magnitude, product);
    uint64_t whole = static_cast<uint64_t>(product); // below 2^53: exact, and the floor
    double aboveHalf = (product - static_cast<double>(whole)) - 0.5;
    if (aboveHalf > -error || (aboveHalf == -error && (whole & 1) != 0))
        ++whole;
    return whole;
}

} // namespace

bool decimalParse(const char *text, double *value) {
    const char *at = text;
    while (isBlank(*at))
        ++at;
    bool negative = *at == '-';
    if (*at == '-' || *at == '+')
        ++at;
    uint64_t mantissa = 0;
    int digits = 0;
    int decimals = 0;
    bool point = false;
    for (;; ++at) {
        if (isDigit(*at)) {
            if (mantissa > (EXACT_MANTISSA_MAX - 9) / 10)
                break; // too many digits for the fast path
            mantissa = mantissa * 10 + static_cast<uint64_t>(*at - '0');
            ++digits;
            decimals += point;
        } else if (*at == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    // Exponents, hexadecimal, infinity, NaN and long numbers are the C library's.
    bool plain = digits > 0 && !isDigit(*at) && *at != 'e' && *at != 'E' && *at != 'x' &&
                 *at != 'X' && decimals <= EXACT_POWER_MAX;
    if (!plain) {
        char *end = nullptr;
        double parsed = strtod(text, &end);
        if (end == text)
            return false;
        *value = parsed;
        return true;
    }
    double magnitude = static_cast<double>(mantissa) / POWERS_OF_TEN[decimals];
    *value = negative ? -magnitude : magnitude;
    return true;
}

int decimalFormat3(double value, char *out, size_t size) {
    double magnitude = fabs(value);
    if (!(magnitude < FAST_FORMAT_MAX))
        return snprintf(out, size, "%.3f", value);
    uint64_t scaled = thousandths(magnitude);
    char text[FIXED3_SIZE];
    char *at = text + sizeof text;
    for (int place = 0; place < 3; ++place, scaled /= 10)
        *--at = static_cast<char>('0' + scaled % 10);
    *--at = '.';
    do {
        *--at = static_cast<char>('0' + scaled % 10);
        scaled /= 10;
    } while (scaled > 0);
    if (signbit(value))
        *--at = '-';
    size_t length = static_cast<size_t>(text + sizeof text - at);
    if (size > 0) {
        size_t copied = length < size ? length : size - 1;
        memcpy(out, at, copied);
        out[copied] = '\0';
    }
    return static_cast<int>(length);
}
