#include "ezortd.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/i2c-dev.h>

#ifndef EZORTD_ADDRESS
#define EZORTD_ADDRESS 0x66
#endif

namespace {

constexpr int ADDRESS = EZORTD_ADDRESS;
constexpr char COMMAND[] = "R";
constexpr useconds_t READING_WAIT_US = 1000000;
constexpr size_t REPLY_SIZE = 32;
constexpr unsigned char STATUS_SUCCESS = 1;

// The text after the status byte, NUL-terminated and never taken past the bytes received.
int parseReply(const unsigned char *reply, size_t received, double *temperature) {
    char text[REPLY_SIZE];
    size_t length = received - 1;
    memcpy(text, reply + 1, length);
    text[length] = '\0';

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

int exchange(int bus, double *temperature) {
    if (ioctl(bus, I2C_SLAVE, ADDRESS) < 0) {
        perror("ioctl");
        return -1;
    }
    if (write(bus, COMMAND, strlen(COMMAND)) < 0) {
        perror("write");
        return -1;
    }
    usleep(READING_WAIT_US);

    unsigned char reply[REPLY_SIZE];
    ssize_t received = read(bus, reply, sizeof reply);
    if (received < 0) {
        perror("read");
        return -1;
    }
    if (received == 0) {
        fputs("ERROR: Empty reply from EZO RTD\n", stderr);
        return -1;
    }
    if (reply[0] != STATUS_SUCCESS) {
        fprintf(stderr, "EZO error code: %d\n", reply[0]);
        return -1;
    }
    return parseReply(reply, static_cast<size_t>(received), temperature);
}

} // namespace

int getTemperature(int bus, double *temperature) {
    // Keeps a reading by another process from landing between our command and its reply.
    bool locked = flock(bus, LOCK_EX) == 0;
    int result = exchange(bus, temperature);
    if (locked)
        flock(bus, LOCK_UN);
    return result;
}
