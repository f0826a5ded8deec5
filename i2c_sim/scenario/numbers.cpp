// A scenario's integers, reals and errno names, read strictly.
#include "scenario/numbers.h"

#include "libc/errno_names.h"
#include "scenario/line_words.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>

namespace {

// The limit is tested after each digit, so the 64-bit sum in parseInteger cannot wrap: the largest
// step is 0x7fffffff * 16 + 15.
constexpr uint64_t NUMBER_MAX = 0x7fffffff;

// 99 stands for a character that is no digit and lies above both bases, so one comparison refuses
// it along with digits too big for the base: 'a' gives 10 in hex but -1 in decimal.
int digitValue(char c, int base) {
    int value = 99;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    return value < base ? value : -1;
}

} // namespace

long parseInteger(const Where &where, const char *word, long low, long high) {
    int base = 10;
    const char *digits = word;
    if (word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        digits = word + 2;
    } else if (word[0] == '0' && word[1] != '\0') {
        // A lone 0 passes, since nothing follows it.
        fail(where, "a leading zero is not decimal (write 0x for hex)", word);
    }
    // Reached by an empty quoted word and by a bare 0x, neither of which would enter the loop
    // below and so would read as 0.
    if (*digits == '\0')
        fail(where, "not a decimal or 0x hex number", word);
    uint64_t value = 0;
    for (const char *at = digits; *at != '\0'; ++at) {
        int digit = digitValue(*at, base);
        if (digit < 0)
            fail(where, "not a decimal or 0x hex number", word);
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (value > NUMBER_MAX)
            fail(where, "number out of range", word);
    }
    // low and high must not be negative: cast to unsigned, a low of -1 would become the largest
    // value and refuse every number.
    if (value < static_cast<uint64_t>(low) || value > static_cast<uint64_t>(high))
        fail(where, "number out of range", word);
    return static_cast<long>(value);
}

double parseReal(const Where &where, const char *word) {
    char *end = nullptr;
    double value = strtod(word, &end);
    // strtod skips leading blanks, which a quoted word can hold, and gives 0 for an empty word, so
    // both are refused here. The isfinite test refuses inf, nan and an overflow such as 1e999.
    if (*word == '\0' || isBlank(*word) || *end != '\0' || !isfinite(value))
        fail(where, "not a finite number", word);
    return value;
}

int parseErrno(const Where &where, const char *word) {
    int error = errnoFromName(word);
    if (error == 0)
        fail(where, "unknown errno name", word);
    return error;
}
