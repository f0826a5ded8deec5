#include "ezortd.h"

#include "build_settings.h"
#include "ezortd_reply.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/i2c-dev.h>

namespace ezo_rtd {

namespace {

constexpr int ADDRESS = EZORTD_ADDRESS;
constexpr char COMMAND[] = "R";
constexpr useconds_t READING_WAIT_US = 1000000;
constexpr useconds_t LOCK_WAIT_US = 3000000; // about three exchanges
constexpr useconds_t LOCK_POLL_US = 20000;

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
    return parseReply(reply, static_cast<size_t>(received), temperature);
}

// A holder that is stopped or hung must not stop us for good: after a few exchanges' time the
// reading goes ahead unguarded, and at worst it fails and says so.
bool lockBus(int bus) {
    for (useconds_t waited = 0;; waited += LOCK_POLL_US) {
        if (flock(bus, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK || waited >= LOCK_WAIT_US)
            return false;
        usleep(LOCK_POLL_US);
    }
}

} // namespace

int getTemperature(int bus, double *temperature) {
    // Keeps a reading by another process from landing between our command and its reply.
    bool locked = lockBus(bus);
    int result = exchange(bus, temperature);
    if (locked)
        flock(bus, LOCK_UN);
    return result;
}

} // namespace ezo_rtd
