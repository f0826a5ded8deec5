#include "ezortd_reply.h"

#include "decimal.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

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
    // The text ends where the bytes received end, if no NUL ends it first.
    char text[EZORTD_REPLY_SIZE];
    size_t length = (received < EZORTD_REPLY_SIZE ? received : EZORTD_REPLY_SIZE) - 1;
    memcpy(text, reply + 1, length);
    text[length] = '\0';

    double value = 0.0;
    if (!decimalParse(text, &value)) {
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
