#include "ezortd_reply.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace ezo_rtd {

namespace {

constexpr unsigned char STATUS_SUCCESS = 1;

} // namespace

int parseReply(const unsigned char *reply, size_t received, double *temperature) {
    if (received == 0) {
        fputs("ERROR: Empty reply from EZO RTD\n", stderr);
        return -1;
    }
    if (reply[0] != STATUS_SUCCESS) {
        fprintf(stderr, "EZO error code: %d\n", reply[0]);
        return -1;
    }
    // A short read counts only with the text's NUL in it: without one the reply was cut, and
    // what came may be the start of another number. A full reply may fill its field.
    char text[REPLY_SIZE];
    size_t length = (received < REPLY_SIZE ? received : REPLY_SIZE) - 1;
    if (received < REPLY_SIZE && memchr(reply + 1, '\0', length) == nullptr) {
        fprintf(stderr, "ERROR: Incomplete reply from EZO RTD (%zu of %zu bytes)\n", received,
                REPLY_SIZE);
        return -1;
    }
    memcpy(text, reply + 1, length);
    text[length] = '\0';

    // strtod reads as atof does: the programs never leave the C locale.
    char *end = nullptr;
    double value = strtod(text, &end);
    if (end == text) {
        fputs("ERROR: EZO RTD reply holds no number\n", stderr);
        return -1;
    }
    if (!isfinite(value)) {
        fputs("ERROR: EZO RTD reading is not a finite number\n", stderr);
        return -1;
    }
    *temperature = value;
    return 0;
}

} // namespace ezo_rtd
