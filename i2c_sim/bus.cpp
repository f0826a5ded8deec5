/*
 * Simulates the device nodes of an I2C bus with two sensors: an open descriptor is a real one on a
 * backing file, while transfers are answered by device functions within the process. busStart must
 * run first; busOpen then records a descriptor, busIoctl selects its address and starts an
 * exchange, and busWrite and busRead run under the settings merged for that exchange. The exchange
 * and its counters are shared by the whole descriptor table, so a selection on one descriptor
 * changes the settings for the others.
 */
#include "bus.h"

#include "devices.h"
#include "errnames.h"
#include "real.h"
#include "trace.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr int BUS_FDS_MAX = 16;
constexpr unsigned long I2C_SLAVE = 0x0703;
constexpr unsigned long I2C_SLAVE_FORCE = 0x0706;
constexpr unsigned long I2C_ADDRESS_MAX = 0x7f;
constexpr size_t RESULT_SIZE = 48;
constexpr size_t BYTES_SIZE = 3 * 64;
constexpr size_t TRANSFER_MAX = 4096;
constexpr size_t STATUS_SIZE = 4096;
// Apart from the program's own statuses, as 125 is for a wrong scenario.
constexpr int SCENARIO_SPENT_STATUS = 124;

struct BusFd {
    int fd;
    int accessMode;
    int address; // -1 until one is selected (traced as 0xff, no 7-bit address)
    bool ezo;    // the devices on its node
    bool htu;
};

BusSettings settings = {};
// Null until busStart, which keeps the caller's address: the Scenario must outlive the bus calls.
const Scenario *scenario = nullptr;
// The first fdCount entries are in use, in no fixed order, since busClose fills a gap with the
// last one.
BusFd fds[BUS_FDS_MAX];
int fdCount = 0;
long exchangesStarted = 0;
Exchange exchange = exchangeNone();
int readsInExchange = 0;

// The pointer is good only until the next busClose, which may move another entry into its place.
BusFd *find(int fd) {
    for (int i = 0; i < fdCount; ++i)
        if (fds[i].fd == fd)
            return &fds[i];
    return nullptr;
}

Exchange deviceSettings(int address) {
    if (address == EZORTD_ADDRESS)
        return scenario->ezo;
    if (address == HTU21D_ADDRESS)
        return scenario->htu21d;
    return exchangeNone();
}

int openDescriptors() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count - 1; // the directory's own descriptor
}

// A field of /proc/self/status in kB, or -1.
long statusKb(const char *status, const char *field) {
    const char *at = strstr(status, field);
    return at ? strtol(at + strlen(field), nullptr, 10) : -1;
}

// Ends the run with the figures that show a leak, and says why it ended: a program stopped by
// its scenario has not succeeded.
[[noreturn]] void endRun() {
    // Bytes in use on the program's own heap: exact, and the same under an emulator, whose own
    // memory /proc would count in.
    size_t heapBytes = mallinfo2().uordblks;
    // Counted before the status file is opened, so that its descriptor stays out of the figure.
    int descriptors = openDescriptors();
    char status[STATUS_SIZE] = "";
    int fd = real().open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t got = real().read(fd, status, sizeof status - 1);
        // The read left one byte free for the terminator; a failed read makes an empty string, for
        // which statusKb gives -1.
        status[got > 0 ? got : 0] = '\0';
        real().close(fd);
    }
    trace("end exchanges=%ld fds=%d heap_bytes=%zu anon_kb=%ld", exchangesStarted, descriptors,
          heapBytes, statusKb(status, "RssAnon:"));
    char line[RESULT_SIZE * 2];
    // At most 41 characters of fixed text and 19 digits of a 64-bit count, 60 in all, so the 96
    // bytes hold the line and length can go to write as it is.
    int length = snprintf(line, sizeof line, "i2c-sim: scenario spent after %ld exchange%s\n",
                          exchangesStarted, exchangesStarted == 1 ? "" : "s");
    if (length > 0)
        real().write(STDERR_FILENO, line, static_cast<size_t>(length));
    exit(SCENARIO_SPENT_STATUS);
}

void beginExchange(int address) {
    // Checked before counting: with endAfter at 3, selections 0, 1 and 2 run and the fourth ends
    // the program.
    if (scenario->endAfter && exchangesStarted >= *scenario->endAfter)
        endRun();
    Exchange own = scenarioExchange(*scenario, exchangesStarted);
    ++exchangesStarted;
    exchange = exchangeMerge(deviceSettings(address), own);
    readsInExchange = 0;
}

bool deviceAnswers(const BusFd &bus) {
    bool there = (bus.address == EZORTD_ADDRESS && bus.ezo) ||
                 (bus.address == HTU21D_ADDRESS && bus.htu);
    return there && !exchange.absent;
}

long deviceTransfer(const BusFd &bus, unsigned char *bytes, size_t count, bool isRead) {
    if (!deviceAnswers(bus))
        return -EREMOTEIO;
    if (bus.address == EZORTD_ADDRESS && bus.ezo)
        return isRead ? ezoRead(bytes, count, exchange) : ezoWrite(bytes, count, exchange);
    return isRead ? htu21dRead(bytes, count, exchange) : htu21dWrite(bytes, count, exchange);
}

long readTransfer(const BusFd &bus, unsigned char *buffer, size_t count) {
    // A scenario's read error comes first, even for an absent device, and uses up none of the
    // refused reads.
    if (exchange.readError)
        return -*exchange.readError;
    if (!deviceAnswers(bus))
        return -EREMOTEIO;
    // With nackReads at 2, reads 0 and 1 of the exchange fail and the third reaches the device;
    // beginExchange sets the count back to 0.
    if (readsInExchange++ < exchange.nackReads.value_or(0))
        return -EREMOTEIO;
    long got = deviceTransfer(bus, buffer, count, true);
    if (got < 0)
        return got;
    // The device function has already run and its count is kept; only the bytes are replaced. Two
    // raw bytes for a read of four give those two and then two zeros.
    if (exchange.raw) {
        memset(buffer, 0, count);
        size_t raw = exchange.raw->length;
        memcpy(buffer, exchange.raw->bytes, raw < count ? raw : count);
    }
    // Only the returned count shrinks: for a read of 3 with shortRead at 1 the result is 1, and
    // the buffer keeps the whole reply.
    if (exchange.shortRead && *exchange.shortRead < count)
        got = static_cast<long>(*exchange.shortRead);
    return got;
}

} // namespace

void busStart(const BusSettings &start, const Scenario &run) {
    settings = start;
    scenario = &run;
}

bool busIsNode(const char *path) {
    return scenario != nullptr && path != nullptr &&
           (strcmp(path, settings.ezoNode) == 0 || strcmp(path, settings.htuNode) == 0);
}

// busIoctl, busWrite, busRead and busClose use find's result without a null check, so they may be
// given only descriptors for which this is true.
bool busOwns(int fd) {
    return fdCount > 0 && find(fd) != nullptr;
}

int busOpen(const char *path, int flags, int *error) {
    int fd = -1;
    if (scenario->node == NodeState::Missing)
        *error = ENOENT;
    else if (scenario->node == NodeState::Denied)
        *error = EACCES;
    else if (fdCount == BUS_FDS_MAX)
        *error = EMFILE;
    else {
        // Drops flags such as O_TRUNC and O_EXCL, which would act on the backing file; O_CREAT is
        // added so that a missing one is made.
        int kept = flags & (O_ACCMODE | O_CLOEXEC | O_NONBLOCK);
        // If both devices share one node path, the EZO backing file serves and the entry is marked
        // for both.
        bool ezo = strcmp(path, settings.ezoNode) == 0;
        fd = real().open(ezo ? settings.ezoBacking : settings.htuBacking, kept | O_CREAT, 0600);
        *error = errno;
    }
    if (fd >= 0)
        fds[fdCount++] = {fd, flags & O_ACCMODE, -1, strcmp(path, settings.ezoNode) == 0,
                          strcmp(path, settings.htuNode) == 0};
    char result[RESULT_SIZE];
    traceResult(result, sizeof result, fd < 0 ? -1 : 0, *error);
    trace("open %s flags=%#x %s", path, static_cast<unsigned>(flags), fd < 0 ? result : "-> fd");
    return fd;
}

// *error must be 0 on entry: a successful selection leaves it alone, and the result is worked out
// from it.
int busIoctl(int fd, unsigned long request, unsigned long argument, int *error) {
    BusFd *bus = find(fd);
    int result = 0;
    if (request == I2C_SLAVE || request == I2C_SLAVE_FORCE) {
        // Starts before the address is judged: a refused selection still counts as an exchange and
        // replaces the settings, while the descriptor keeps its earlier address.
        beginExchange(static_cast<int>(argument));
        if (exchange.ioctlError)
            *error = *exchange.ioctlError;
        else if (argument > I2C_ADDRESS_MAX)
            *error = EINVAL;
        else
            bus->address = static_cast<int>(argument);
        result = *error ? -1 : 0;
    } else {
        // Only address selection is modelled; anything else is what a plain file would say.
        *error = ENOTTY;
        result = -1;
    }
    char text[RESULT_SIZE];
    traceResult(text, sizeof text, result, *error);
    if (request == I2C_SLAVE || request == I2C_SLAVE_FORCE)
        trace("ioctl %s %#lx %s", request == I2C_SLAVE ? "I2C_SLAVE" : "I2C_SLAVE_FORCE", argument,
              text);
    else
        trace("ioctl %#lx %s", request, text);
    return result;
}

ssize_t busWrite(int fd, const void *bytes, size_t count, int *error) {
    BusFd *bus = find(fd);
    unsigned char copy[TRANSFER_MAX];
    // Cuts a request to the buffer: a write of 5000 bytes hands over 4096.
    size_t sent = count < sizeof copy ? count : sizeof copy;
    memcpy(copy, bytes, sent);
    long result = 0;
    if (bus->accessMode == O_RDONLY)
        result = -EBADF;
    else if (exchange.writeError)
        result = -*exchange.writeError;
    else if (bus->address < 0)
        result = -EREMOTEIO;
    else
        result = deviceTransfer(*bus, copy, sent, false);
    *error = result < 0 ? static_cast<int>(-result) : 0;
    if (!tracing())
        return result < 0 ? -1 : result;
    char hex[BYTES_SIZE];
    char text[RESULT_SIZE];
    traceBytes(hex, sizeof hex, bytes, sent);
    traceResult(text, sizeof text, result < 0 ? -1 : result, *error);
    trace("write %#x %s %s", static_cast<unsigned>(bus->address) & 0xffu, hex, text);
    return result < 0 ? -1 : result;
}

ssize_t busRead(int fd, void *buffer, size_t count, int *error) {
    BusFd *bus = find(fd);
    unsigned char reply[TRANSFER_MAX];
    size_t asked = count < sizeof reply ? count : sizeof reply;
    long result = 0;
    if (bus->accessMode == O_WRONLY)
        result = -EBADF;
    else if (bus->address < 0)
        result = -EREMOTEIO;
    else
        result = readTransfer(*bus, reply, asked);
    *error = result < 0 ? static_cast<int>(-result) : 0;
    // Past a short count the whole reply is still written, so that a program reading bytes
    // it was not given shows it.
    if (result >= 0)
        memcpy(buffer, reply, asked);
    if (!tracing())
        return result < 0 ? -1 : result;
    char hex[BYTES_SIZE];
    char text[RESULT_SIZE];
    traceBytes(hex, sizeof hex, reply, result > 0 ? static_cast<size_t>(result) : 0);
    traceResult(text, sizeof text, result < 0 ? -1 : result, *error);
    trace("read %#x %zu %s%s%s", static_cast<unsigned>(bus->address) & 0xffu, count, text,
          result > 0 ? " " : "", hex);
    return result < 0 ? -1 : result;
}

int busClose(int fd, int *error) {
    // The last entry takes the freed place, and the descriptor leaves the table even if the real
    // close fails.
    BusFd *bus = find(fd);
    *bus = fds[--fdCount];
    int result = real().close(fd);
    *error = result < 0 ? errno : 0;
    char text[RESULT_SIZE];
    traceResult(text, sizeof text, result, *error);
    trace("close %s", text);
    return result;
}

int busFlock(int fd, int operation, int *error) {
    int result = -1;
    *error = scenario->flockError.value_or(0);
    // Without a scenario error the lock is a real one on the backing file, so programs that open
    // the same file can exclude each other.
    if (*error == 0) {
        result = real().flock(fd, operation);
        *error = result < 0 ? errno : 0;
    }
    char text[RESULT_SIZE];
    traceResult(text, sizeof text, result, *error);
    trace("flock %s %s", lockOperationName(operation), text);
    return result;
}
