// Recording on a board: each bus call made on the real node, traced with its real result.
#include "bus/recorder.h"

#include "libc/functions.h"
#include "run/trace.h"

#include <errno.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

namespace {

// Reads errno, so it must follow the libc call directly, before tracing or anything else can
// change it.
int errorOf(long result) {
    return result < 0 ? errno : 0;
}

// A combined transfer's messages, as they went: known whole only once the call is done.
void traceMessages(unsigned long argument, long result) {
    const i2c_rdwr_ioctl_data *rdwr = reinterpret_cast<const i2c_rdwr_ioctl_data *>(argument);
    // After a failure it is not known which messages went out, so none is traced.
    if (result < 0 || rdwr == nullptr)
        return;
    for (__u32 i = 0; i < rdwr->nmsgs; ++i) {
        const i2c_msg &message = rdwr->msgs[i];
        if (message.flags & I2C_M_RD)
            traceEvent(traceLineRead, message.addr, message.len, message.buf, message.len);
        else
            traceEvent(traceLineWrite, message.addr, message.buf, message.len, message.len);
    }
}

} // namespace

int recordOpen(const char *path, const char *board, int flags, int *error) {
    int fd = libc().open(board, flags);
    *error = errorOf(fd);
    traceEvent(traceLineOpen, path, flags, fd, *error);
    return fd;
}

int recordIoctl(BusFd *bus, unsigned long request, unsigned long argument, int *error) {
    int result = libc().ioctl(bus->fd, request, argument);
    *error = errorOf(result);
    bool selects = request == I2C_SLAVE || request == I2C_SLAVE_FORCE;
    // The kernel keeps the real selection; this copy gives later read and write lines their
    // address, so it follows only a selection that succeeded.
    if (selects && result == 0)
        bus->address = static_cast<int>(argument);
    // The message lines come before the line of the ioctl that carried them. Other requests leave
    // only the ioctl line.
    if (request == I2C_RDWR)
        traceMessages(argument, result);
    traceEvent(traceLineIoctl, request, argument, result, *error);
    return result;
}

// The trace takes -errno where the program gets -1: a write failing with EIO is traced as -5.
// Nothing is capped here, unlike on the simulated bus.
ssize_t recordWrite(const BusFd &bus, const void *bytes, size_t count, int *error) {
    ssize_t result = libc().write(bus.fd, bytes, count);
    *error = errorOf(result);
    traceEvent(traceLineWrite, bus.address, static_cast<const unsigned char *>(bytes), count,
               result < 0 ? -*error : result);
    return result;
}

ssize_t recordRead(const BusFd &bus, void *buffer, size_t count, int *error) {
    ssize_t result = libc().read(bus.fd, buffer, count);
    *error = errorOf(result);
    // The buffer is traced after the call, when it holds what the device sent.
    traceEvent(traceLineRead, bus.address, count, static_cast<const unsigned char *>(buffer),
               result < 0 ? -*error : result);
    return result;
}
