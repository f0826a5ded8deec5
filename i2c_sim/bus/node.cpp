// The bus node: what each call on its descriptors does, whole under the run's shared lock, and
// its trace line. Recording hands the calls to the board's node instead.
#include "bus/node.h"

#include "bus/descriptors.h"
#include "bus/i2c_dev_requests.h"
#include "bus/recorder.h"
#include "bus/transfers.h"
#include "libc/functions.h"
#include "run/shared_state.h"
#include "run/trace.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/i2c-dev.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr unsigned long I2C_ADDRESS_MAX = 0x7f;
constexpr unsigned long I2C_TEN_BIT_ADDRESS_MAX = 0x3ff;
constexpr size_t TRANSFER_MAX = 4096;

// A shallow copy: the path strings it points to must outlive the run, as must the scenario, which
// is kept by address.
NodeSettings settings = {};
const Scenario *scenario = nullptr;

int errorOf(long result) {
    return result < 0 ? static_cast<int>(-result) : 0;
}

// The other requests of i2c-dev; what it does not know is what a plain file would say.
long otherRequest(BusFd *bus, unsigned long request, unsigned long argument) {
    switch (request) {
    case I2C_FUNCS:
        return i2cdevFuncs(argument);
    case I2C_RDWR:
        return i2cdevRdwr(*bus, argument);
    case I2C_SMBUS:
        return i2cdevSmbus(*bus, argument);
    case I2C_PEC:
        return i2cdevPec(bus, argument);
    case I2C_TENBIT:
        // Taken as i2c-dev takes it, whatever the adapter: only a transfer finds it out.
        bus->tenBit = argument != 0;
        return 0;
    case I2C_RETRIES:
    case I2C_TIMEOUT:
        // Checked for range only; the value is stored nowhere and changes no transfer.
        return argument > INT_MAX ? -EINVAL : 0;
    default:
        return -ENOTTY;
    }
}

// Selecting an address begins an exchange even when the selection then fails. The scenario's error
// comes before the range check, and bus->address changes only on success. Address 0x80 gives
// EINVAL, unless I2C_TENBIT was set on the descriptor, which raises the limit to 0x3ff.
int ioctlLocked(BusFd *bus, unsigned long request, unsigned long argument, int *error) {
    long result = 0;
    if (request == I2C_SLAVE || request == I2C_SLAVE_FORCE) {
        exchangeBegin(static_cast<int>(argument));
        const Exchange &exchange = exchangeCurrent();
        if (exchange.ioctlError)
            result = -*exchange.ioctlError;
        else if (argument > (bus->tenBit ? I2C_TEN_BIT_ADDRESS_MAX : I2C_ADDRESS_MAX))
            result = -EINVAL;
        else
            bus->address = static_cast<int>(argument);
    } else {
        result = otherRequest(bus, request, argument);
    }
    *error = errorOf(result);
    // A result that is not negative passes through: I2C_RDWR returns its count of messages.
    int returned = result < 0 ? -1 : static_cast<int>(result);
    traceEvent(traceLineIoctl, request, argument, returned, *error);
    return returned;
}

ssize_t writeLocked(const BusFd &bus, const void *bytes, size_t count, int *error) {
    unsigned char copy[TRANSFER_MAX];
    size_t sent = count < sizeof copy ? count : sizeof copy;
    // transferWrite takes bytes it may change, so it gets a copy, while the trace shows what the
    // program passed. A write of 5000 bytes is cut to 4096.
    memcpy(copy, bytes, sent);
    long result = transferWrite(bus, copy, sent);
    *error = errorOf(result);
    traceEvent(traceLineWrite, bus.address, static_cast<const unsigned char *>(bytes), sent,
               result);
    return result < 0 ? -1 : result;
}

ssize_t readLocked(const BusFd &bus, void *buffer, size_t count, int *error) {
    unsigned char reply[TRANSFER_MAX];
    size_t asked = count < sizeof reply ? count : sizeof reply;
    long result = transferRead(bus, reply, asked);
    *error = errorOf(result);
    // Past a short count the whole reply is still written, so that a program reading bytes
    // it was not given shows it.
    if (result >= 0)
        memcpy(buffer, reply, asked);
    // The trace gets the count the program asked for, not the one capped at TRANSFER_MAX.
    traceEvent(traceLineRead, bus.address, count, reply, result);
    return result < 0 ? -1 : result;
}

// A bus call made whole under the run's lock.
template <typename Call> auto locked(Call call) {
    // The call writes its trace line before it returns, so the line falls under the same lock as
    // the transfer. The lock must not be taken again inside.
    sharedStateLock();
    auto result = call();
    sharedStateUnlock();
    return result;
}

} // namespace

// The bus calls on the shared state, each whole.
int nodeIoctl(BusFd *bus, unsigned long request, unsigned long argument, int *error) {
    // Recorded calls go to the real node without taking the run's lock.
    if (settings.record)
        return recordIoctl(bus, request, argument, error);
    return locked([&] { return ioctlLocked(bus, request, argument, error); });
}

ssize_t nodeWrite(const BusFd &bus, const void *bytes, size_t count, int *error) {
    if (settings.record)
        return recordWrite(bus, bytes, count, error);
    return locked([&] { return writeLocked(bus, bytes, count, error); });
}

ssize_t nodeRead(const BusFd &bus, void *buffer, size_t count, int *error) {
    if (settings.record)
        return recordRead(bus, buffer, count, error);
    return locked([&] { return readLocked(bus, buffer, count, error); });
}

void nodeStart(const NodeSettings &start, const Scenario &run) {
    settings = start;
    scenario = &run;
    transferStart(run);
}

// Compares the text exactly, so another spelling of the same path is not the node. Before
// nodeStart no path matches; nodeOpen and nodeFlock rely on that, as they use the scenario
// unchecked.
bool isNodePath(const char *path) {
    return scenario != nullptr && path != nullptr &&
           (strcmp(path, settings.ezoNode) == 0 || strcmp(path, settings.htuNode) == 0);
}

// The pointer leads into the descriptor table and holds only until a removal, which moves the last
// entry into the freed place.
BusFd *nodeDescriptor(int fd) {
    return descriptorsAny() ? descriptorFind(fd) : nullptr;
}

// A full table is found before the file is opened, so an opened descriptor always has room for its
// entry. The scenario's missing or denied node applies only when not recording. If both devices
// share one path, the EZO backing file is used and the entry serves both.
int nodeOpen(const char *path, int flags, int *error) {
    int fd = -1;
    bool ezo = strcmp(path, settings.ezoNode) == 0;
    if (settings.record && descriptorsFull())
        *error = EMFILE;
    else if (settings.record)
        fd = recordOpen(path, ezo ? settings.ezoBacking : settings.htuBacking, flags, error);
    else if (scenario->node == NodeState::Missing)
        *error = ENOENT;
    else if (scenario->node == NodeState::Denied)
        *error = EACCES;
    else if (descriptorsFull())
        *error = EMFILE;
    else {
        // Flags such as O_TRUNC and O_APPEND are dropped here, so they do not act on the backing
        // file.
        int kept = flags & (O_ACCMODE | O_CLOEXEC | O_NONBLOCK);
        fd = libc().open(ezo ? settings.ezoBacking : settings.htuBacking, kept | O_CREAT, 0600);
        *error = errno;
    }
    if (fd >= 0)
        descriptorAdd(
            {fd, flags & O_ACCMODE, -1, ezo, strcmp(path, settings.htuNode) == 0, false, false});
    // recordOpen has already traced its own call.
    if (!settings.record)
        traceEvent(traceLineOpen, path, flags, fd, *error);
    return fd;
}

// The number is copied first because removal overwrites the entry. Removal comes before the close
// because a closed number can be handed out again at once, and a stale entry would then claim an
// unrelated file. The entry is gone even if the close fails.
int nodeClose(BusFd *bus, int *error) {
    int fd = bus->fd;
    descriptorRemove(bus);
    int result = libc().close(fd);
    *error = result < 0 ? errno : 0;
    traceEvent(traceLineClose, result, *error);
    return result;
}

// An error from the scenario replaces the real call; otherwise the backing file is really locked,
// so programs contend as they would on the node. This runs outside the run's lock: a blocking
// flock may wait for a holder that needs that lock for its own bus calls.
int nodeFlock(const BusFd &bus, int operation, int *error) {
    int result = -1;
    *error = scenario->flockError.value_or(0);
    if (*error == 0) {
        result = libc().flock(bus.fd, operation);
        *error = result < 0 ? errno : 0;
    }
    traceEvent(traceLineFlock, operation, result, *error);
    return result;
}
