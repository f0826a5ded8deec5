// The preload layer: inactive unless I2C_SIM_DIR is set; then the bus node and the waits are
// simulated and every other call goes to the C library untouched.
#include "build_settings.h"
#include "bus.h"
#include "clock.h"
#include "real.h"
#include "scenario.h"
#include "trace.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr long NS_PER_S = 1000000000L;
constexpr int64_t NS_PER_US = 1000;
constexpr int64_t US_PER_S = 1000000;

// Everything declared below is written by start() alone, which runs once per process under this
// guard; a thread that arrives while it runs waits until it has finished.
pthread_once_t started = PTHREAD_ONCE_INIT;
bool active = false;
Scenario scenario;
char backingPath[PATH_MAX];

// Runs inside pthread_once, so nothing called from here may come back through on(): the same
// thread would then wait for itself.
void start() {
    const char *dir = getenv("I2C_SIM_DIR");
    if (dir == nullptr || *dir == '\0')
        return;
    const char *node = getenv("I2C_SIM_NODE");
    const char *scenarioPath = getenv("I2C_SIM_SCENARIO");
    const char *time = getenv("I2C_SIM_TIME");
    // Only "real" passes false; an unset variable counts as virtual. The launcher sets it either
    // way.
    clockStart(time == nullptr || strcmp(time, "real") != 0);
    traceOpen(getenv("I2C_SIM_TRACE"));
    if (scenarioPath != nullptr && *scenarioPath != '\0')
        scenarioLoad(scenarioPath, &scenario);
    else
        scenarioDefault(&scenario);
    // Lies in the run directory, which the launcher empties and removes at the end when it made
    // the directory itself.
    snprintf(backingPath, sizeof backingPath, "%s/i2c-bus", dir);
    busStart({node != nullptr && *node != '\0' ? node : EZORTD_BUS_PATH, backingPath}, scenario);
    // Set last, once clock, trace, scenario and bus are started. Without I2C_SIM_DIR it stays
    // false, and the wrappers pass their calls on.
    active = true;
}

bool on() {
    // The first call may open files and change errno, which a wrapper's caller must not notice.
    int saved = errno;
    pthread_once(&started, start);
    errno = saved;
    return active;
}

// Starts the simulation as the library loads; a wrapper called even earlier starts it itself
// through on().
__attribute__((constructor)) void startEarly() {
    on();
}

bool isNode(const char *path) {
    // on() comes first, so the bus is never asked before start() has run, nor when the simulation
    // is inactive.
    return on() && busIsNode(path);
}

bool isBus(int fd) {
    return on() && busOwns(fd);
}

// Runs one simulated call: errno is set on failure and kept as it was on success.
template <typename Call> auto simulate(Call call) {
    int saved = errno;
    int error = 0;
    auto result = call(&error);
    // A call that returns -1 with error at EIO leaves errno at EIO; one that returns 3 leaves
    // errno as the program had it.
    errno = result < 0 ? error : saved;
    return result;
}

int openNode(const char *path, int flags) {
    return simulate([&](int *error) { return busOpen(path, flags, error); });
}

mode_t modeArgument(int flags, va_list args) {
    // Without these bits no variadic argument is read, and the mode is 0.
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int64_t toUs(const struct timespec &time) {
    // Rounds up, so a wait is never shorter than asked: 1 s and 1 ns gives 1000000 + (1 + 999) /
    // 1000 = 1000001 us, while a zero time stays 0.
    return int64_t{time.tv_sec} * US_PER_S + (time.tv_nsec + NS_PER_US - 1) / NS_PER_US;
}

bool isMonotonic(clockid_t clock) {
    // The clocks that virtual time answers for; others, such as CLOCK_REALTIME, are still read
    // from the C library.
    return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW ||
           clock == CLOCK_MONOTONIC_COARSE || clock == CLOCK_BOOTTIME;
}

void simulatedWait(const char *name, int64_t us) {
    int saved = errno;
    // Traced before the wait, so the line stands ahead of whatever follows it.
    trace("%s %lld", name, static_cast<long long>(us));
    clockWait(us);
    errno = saved;
}

bool validTimespec(const struct timespec *time) {
    // Checked before toUs(), which relies on a non-null time with tv_nsec from 0 to 999999999.
    return time != nullptr && time->tv_sec >= 0 && time->tv_nsec >= 0 && time->tv_nsec < NS_PER_S;
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = modeArgument(flags, args);
    va_end(args);
    if (isNode(path))
        return openNode(path, flags);
    return real().open(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = modeArgument(flags, args);
    va_end(args);
    if (isNode(path))
        return openNode(path, flags);
    return real().open64 ? real().open64(path, flags, mode) : real().open(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = modeArgument(flags, args);
    va_end(args);
    // The path alone decides; dirfd plays no part in the match. The mode is dropped for the node.
    if (isNode(path))
        return openNode(path, flags);
    return real().openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = modeArgument(flags, args);
    va_end(args);
    if (isNode(path))
        return openNode(path, flags);
    return real().openat64 ? real().openat64(dirfd, path, flags, mode)
                           : real().openat(dirfd, path, flags, mode);
}

// The fortified open, which glibc's headers call when no mode is given and the flags are not known
// at compile time.
int __open_2(const char *path, int flags) {
    if (isNode(path))
        return openNode(path, flags);
    return real().open_2 ? real().open_2(path, flags) : real().open(path, flags);
}

int __open64_2(const char *path, int flags) {
    if (isNode(path))
        return openNode(path, flags);
    return real().open64_2 ? real().open64_2(path, flags) : real().open(path, flags);
}

int __openat_2(int dirfd, const char *path, int flags) {
    if (isNode(path))
        return openNode(path, flags);
    return real().openat_2 ? real().openat_2(dirfd, path, flags)
                           : real().openat(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char *path, int flags) {
    if (isNode(path))
        return openNode(path, flags);
    return real().openat64_2 ? real().openat64_2(dirfd, path, flags)
                             : real().openat(dirfd, path, flags);
}

int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (!isBus(fd))
        return real().ioctl(fd, request, argument);
    return simulate([&](int *error) {
        // Handed on as a number, since some I2C requests, such as I2C_SLAVE, carry a value here
        // and not a pointer.
        return busIoctl(fd, request, reinterpret_cast<unsigned long>(argument), error);
    });
}

ssize_t read(int fd, void *buffer, size_t count) {
    if (!isBus(fd))
        return real().read(fd, buffer, count);
    return simulate([&](int *error) { return busRead(fd, buffer, count, error); });
}

ssize_t __read_chk(int fd, void *buffer, size_t count, size_t size) {
    if (!isBus(fd))
        return real().read_chk ? real().read_chk(fd, buffer, count, size)
                               : real().read(fd, buffer, count);
    // The bus path makes the fortified check itself: with a 16-byte buffer a count of 16 passes
    // and 17 aborts.
    if (count > size)
        abort();
    return simulate([&](int *error) { return busRead(fd, buffer, count, error); });
}

ssize_t write(int fd, const void *bytes, size_t count) {
    if (!isBus(fd))
        return real().write(fd, bytes, count);
    return simulate([&](int *error) { return busWrite(fd, bytes, count, error); });
}

int close(int fd) {
    if (!isBus(fd))
        return real().close(fd);
    return simulate([&](int *error) { return busClose(fd, error); });
}

int flock(int fd, int operation) __THROW {
    if (!isBus(fd))
        return real().flock(fd, operation);
    return simulate([&](int *error) { return busFlock(fd, operation, error); });
}

unsigned sleep(unsigned seconds) {
    if (!on())
        return real().sleep(seconds);
    // Widened before multiplying: 5000 s is 5000000000 us, too large for 32 bits.
    simulatedWait("sleep", int64_t{seconds} * US_PER_S);
    return 0;
}

int usleep(useconds_t us) {
    if (!on())
        return real().usleep(us);
    simulatedWait("usleep", int64_t{us});
    return 0;
}

int nanosleep(const struct timespec *request, struct timespec *remaining) {
    if (!on())
        return real().nanosleep(request, remaining);
    if (!validTimespec(request)) {
        errno = EINVAL;
        return -1;
    }
    simulatedWait("nanosleep", toUs(*request));
    if (remaining != nullptr)
        *remaining = {};
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request,
                    struct timespec *remaining) {
    if (!on())
        return real().clock_nanosleep(clock, flags, request, remaining);
    if (!validTimespec(request))
        return EINVAL;
    int64_t us = toUs(*request);
    if (flags & TIMER_ABSTIME) {
        struct timespec now = {};
        clock_gettime(clock, &now);
        // An absolute deadline becomes a relative wait on the same clock: a deadline of 10 s at
        // 9.9995 s leaves 10000000 - 9999500 = 500 us. One already past goes negative and is
        // waited and traced as 0.
        us -= toUs(now);
    }
    simulatedWait("clock_nanosleep", us < 0 ? 0 : us);
    // With TIMER_ABSTIME the remaining time is left untouched, as POSIX has it.
    if (remaining != nullptr && !(flags & TIMER_ABSTIME))
        *remaining = {};
    return 0;
}

int clock_gettime(clockid_t clock, struct timespec *time) __THROW {
    if (!on() || !clockIsVirtual() || !isMonotonic(clock))
        return real().clock_gettime(clock, time);
    *time = clockMonotonic();
    return 0;
}

} // extern "C"
