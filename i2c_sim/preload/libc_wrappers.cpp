// The preload layer: inactive unless I2C_SIM_DIR is set; then the bus node and the waits are
// simulated and every other call goes to the C library untouched.
#include "build_settings.h"
#include "bus/node.h"
#include "libc/functions.h"
#include "preload/mapped_paths.h"
#include "preload/watched_files.h"
#include "run/clock.h"
#include "run/settings.h"
#include "run/shared_state.h"
#include "run/trace.h"
#include "scenario/scenario.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace {

// The exclusive upper bound for tv_nsec: 999999999 is a valid count and 1000000000 is not.
constexpr long NS_PER_S = 1000000000L;
constexpr size_t FLAGS_TEXT_SIZE = 128;
// Holds both paths of a rename, the blanks between them and the flag names. snprintf cuts off
// anything longer, so an overlong path shortens the trace line and nothing else.
constexpr size_t WHAT_SIZE = 2 * PATH_MAX + 64;

// Guards all the state below. It is written inside startFromEnvironment alone, and readers reach
// it after simulating() has passed pthread_once, so it needs no lock of its own.
pthread_once_t started = PTHREAD_ONCE_INIT;
bool active = false;
Scenario scenario;
// Static rather than local to the start-up function, because nodeStart is given pointers into
// these three buffers and they have to stay valid after it returns.
char htuNode[PATH_MAX];
char ezoBacking[PATH_MAX];
char htuBacking[PATH_MAX];
// As for a wrong scenario: the program never starts.
constexpr int SETTINGS_STATUS = 125;

// Recording, the board's own node: I2C_SIM_MAP may put it elsewhere, as it does any other path.
void backingOfNode(const char *node, char *out, size_t size) {
    // mappedPath may answer with this local buffer or with the node's own path. Copying into `out`
    // makes the result outlive the call in either case.
    char buffer[PATH_MAX];
    bool mapped = false;
    snprintf(out, size, "%s", mappedPath(node, buffer, sizeof buffer, &mapped));
}

// Runs once, inside pthread_once. Code called from here has to use libc() and not the wrapped
// names: a wrapped open or close would enter simulating() again on the same thread and wait for a
// start that cannot finish.
void startFromEnvironment() {
    const char *dir = getenv(SETTING_DIR);
    if (dir == nullptr || *dir == '\0')
        return;
    const char *node = getenv(SETTING_NODE);
    const char *scenarioPath = getenv(SETTING_SCENARIO);
    const char *time = getenv(SETTING_TIME);
    const char *record = getenv(SETTING_RECORD);
    // Recording overrides three other settings: the clock is real whatever the time setting says,
    // the trace goes to the record path instead of the trace path, and a scenario file is not
    // loaded.
    bool recording = record != nullptr && *record != '\0';
    // Has to come before clockStart, which stores the run's starting time in the shared state.
    sharedStateStart(dir);
    // A recording is of the board's real bus, in real time.
    clockStart(!recording && (time == nullptr || strcmp(time, SETTING_TIME_REAL) != 0));
    traceOpen(recording ? record : getenv(SETTING_TRACE));
    if (scenarioPath != nullptr && *scenarioPath != '\0' && !recording)
        scenarioLoad(scenarioPath, &scenario);
    else
        scenarioDefault(&scenario);
    // The second parser is skipped when the first fails, so the message names both settings. _exit
    // leaves without exit handlers or destructors, since this normally runs before main. The
    // message is already out by then because stderr is unbuffered.
    if (!mappedPathsStart(getenv(SETTING_MAP)) || !watchedFilesStart(getenv(SETTING_FILE_FAULTS))) {
        fprintf(stderr, "i2c-sim: %s or %s is malformed\n", SETTING_MAP, SETTING_FILE_FAULTS);
        _exit(SETTINGS_STATUS);
    }
    // One node for both devices when the run names it; else each where its program looks.
    bool named = node != nullptr && *node != '\0';
    snprintf(htuNode, sizeof htuNode, "/dev/i2c-%d", HTU21D_BUS_NUMBER);
    const char *ezo = named ? node : EZORTD_BUS_PATH;
    const char *htu = named ? node : htuNode;
    // Relies on mappedPathsStart having succeeded above: backingOfNode looks each node up in that
    // map.
    if (recording) {
        backingOfNode(ezo, ezoBacking, sizeof ezoBacking);
        backingOfNode(htu, htuBacking, sizeof htuBacking);
    } else {
        // Both devices share one backing file when they sit on the same node, and so one bus. With
        // different nodes the second gets a file of its own, and the two buses stay apart.
        snprintf(ezoBacking, sizeof ezoBacking, "%s/i2c-bus", dir);
        snprintf(htuBacking, sizeof htuBacking, "%s/%s", dir,
                 strcmp(ezo, htu) == 0 ? "i2c-bus" : "i2c-bus.htu21d");
    }
    nodeStart({ezo, htu, ezoBacking, htuBacking, recording}, scenario);
    // Set last, so that an active layer implies a clock, trace, maps and node that are all
    // started. The early return above leaves it false, and the wrappers then pass calls straight
    // on.
    active = true;
}

// The gate in front of every simulated path: the first caller performs the start and the rest read
// its outcome. errno is restored because start-up opens files and may change it, while the
// program's call may go on to succeed.
bool simulating() {
    int saved = errno;
    pthread_once(&started, startFromEnvironment);
    errno = saved;
    return active;
}

// Starts the layer at load time, so that a malformed setting ends the process before main.
// Wrappers still call simulating() themselves, as another library's constructor may reach them
// before this one has run.
__attribute__((constructor)) void startEarly() {
    simulating();
}

bool isBusNode(const char *path) {
    return simulating() && isNodePath(path);
}

// The bus node's descriptor that a call is made on, or null when the call is not the bus's.
BusFd *busDescriptor(int fd) {
    return simulating() ? nodeDescriptor(fd) : nullptr;
}

// Runs one simulated call: errno is set on failure and kept as it was on success.
template <typename Call> auto simulate(Call call) {
    // The node functions report failure through `error`, not errno, so whatever their own library
    // calls do to errno is overwritten here. A result of -1 with error EINVAL leaves errno EINVAL;
    // a result of 2 leaves it as the program had it.
    int saved = errno;
    int error = 0;
    auto result = call(&error);
    errno = result < 0 ? error : saved;
    return result;
}

int openNode(const char *path, int flags) {
    return simulate([&](int *error) { return nodeOpen(path, flags, error); });
}

// O_TMPFILE includes O_DIRECTORY, which alone takes no mode.
bool takesMode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// Reading an argument the caller did not pass is undefined, so the mode is fetched just for flags
// that require one and is 0 otherwise.
mode_t modeArgument(int flags, va_list args) {
    return takesMode(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// Rounds up, so that a short wait does not vanish: 1 ns becomes 1 us, 1500 ns becomes 2 us, and
// exactly 2 s stays 2000000 us.
int64_t toUs(const struct timespec &time) {
    return int64_t{time.tv_sec} * US_PER_S + (time.tv_nsec + NS_PER_US - 1) / NS_PER_US;
}

// The clocks that virtual time replaces. Others, such as CLOCK_REALTIME, are still read from the C
// library.
bool isMonotonic(clockid_t clock) {
    return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW ||
           clock == CLOCK_MONOTONIC_COARSE || clock == CLOCK_BOOTTIME;
}

// Traces the wait before the clock moves. errno is restored because a real wait resumes after
// EINTR inside clockWait, and that value would otherwise show after a successful sleep.
void simulatedWait(const char *name, int64_t us) {
    int saved = errno;
    traceEvent(traceLineWait, name, us);
    clockWait(us);
    errno = saved;
}

bool validTimespec(const struct timespec *time) {
    return time != nullptr && time->tv_sec >= 0 && time->tv_nsec >= 0 && time->tv_nsec < NS_PER_S;
}

// Records which name the program called, so that an unsimulated open reaches the same function.
// This keeps the fortified forms' own check, which rejects flags that need a mode.
enum class Via { Open, Open64, Openat, Openat64, Open2, Open64_2, Openat2, Openat64_2 };

// The C library's own function of the open family that the program called, falling back to
// the plain forms where a C library lacks the others.
int libcOpen(Via via, int dirfd, const char *path, int flags, mode_t mode) {
    const LibcFunctions &c = libc();
    switch (via) {
    case Via::Open:
        return c.open(path, flags, mode);
    case Via::Open64:
        return c.open64 ? c.open64(path, flags, mode) : c.open(path, flags, mode);
    case Via::Openat:
        return c.openat(dirfd, path, flags, mode);
    case Via::Openat64:
        return c.openat64 ? c.openat64(dirfd, path, flags, mode)
                          : c.openat(dirfd, path, flags, mode);
    case Via::Open2:
        return c.open_2 ? c.open_2(path, flags) : c.open(path, flags);
    case Via::Open64_2:
        return c.open64_2 ? c.open64_2(path, flags) : c.open(path, flags);
    case Via::Openat2:
        return c.openat_2 ? c.openat_2(dirfd, path, flags) : c.openat(dirfd, path, flags);
    case Via::Openat64_2:
        return c.openat64_2 ? c.openat64_2(dirfd, path, flags) : c.openat(dirfd, path, flags);
    }
    return c.open(path, flags, mode);
}

// A watched call: fails with its fault, or runs; traced either way, errno as the call left it.
template <typename Call> long watchedCall(const char *call, const char *what, Call run) {
    int saved = errno;
    // Asked once per call, since each question counts towards the "#N" of a fault. A second lookup
    // would make a fault meant for the second call strike the first.
    FileFault fault = watchedFileFault(call);
    if (fault.kill) {
        // Traced first, because nothing after SIGKILL runs.
        traceEvent(traceLineFileKilled, call, what);
        raise(SIGKILL);
    }
    long result = -1;
    int error = fault.error;
    // A failing close still closes, as Linux's does; other failing calls are never made.
    if (error == 0 || strcmp(call, "close") == 0) {
        result = run();
        error = result < 0 ? errno : 0;
    }
    // The fault wins over the real outcome. With close=EIO the descriptor is really closed and
    // run() returns 0, yet the program and the trace both see -1 and EIO.
    if (fault.error != 0) {
        result = -1;
        error = fault.error;
    }
    // Comes before errno is set, so that writing the trace cannot disturb what the program reads.
    traceEvent(traceLineFileCall, call, what, result, error);
    errno = result < 0 ? error : saved;
    return result;
}

// Every open of the program goes through here: the bus node, a mapped path, a file in a
// watched directory, or the C library untouched.
int openAny(Via via, int dirfd, const char *path, int flags, mode_t mode) {
    if (isBusNode(path))
        return openNode(path, flags);
    // A null path is left to the C library to judge; the code below reads path[0].
    if (!simulating() || path == nullptr)
        return libcOpen(via, dirfd, path, flags, mode);
    char mappedBuffer[PATH_MAX];
    bool mapped = false;
    const char *target = path;
    // The map knows whole paths, so a name relative to a directory descriptor is not looked up. An
    // absolute path ignores dirfd and is looked up whichever function was called.
    if (dirfd == AT_FDCWD || path[0] == '/')
        target = mappedPath(path, mappedBuffer, sizeof mappedBuffer, &mapped);
    // Watching is inherited: a relative name opened through a watched directory descriptor is
    // watched too, though its path is not changed.
    bool inWatched = !mapped && path[0] != '/' && dirfd != AT_FDCWD && isWatchedFile(dirfd);
    if (!mapped && !inWatched)
        return libcOpen(via, dirfd, path, flags, mode);
    // A handle on the path alone (the daemon's confinement takes one of its tree) reads and
    // writes nothing: mapped, but no file call of the program's to trace.
    if ((flags & O_PATH) != 0)
        return libcOpen(via, dirfd, target, flags, mode);
    // The trace shows the path as the program wrote it, not the target, so its text does not
    // depend on where a test puts its files.
    char what[PATH_MAX + FLAGS_TEXT_SIZE];
    char flagNames[FLAGS_TEXT_SIZE];
    openFlagNames(flagNames, sizeof flagNames, flags);
    if (takesMode(flags))
        snprintf(what, sizeof what, "%s %s %04o", path, flagNames, static_cast<unsigned>(mode));
    else
        snprintf(what, sizeof what, "%s %s", path, flagNames);
    // The name chosen here is what faults match. A mapped path counts as "open" even when the
    // program called openat; a file in a watched directory counts as "openat".
    long fd = watchedCall(inWatched ? "openat" : "open", what,
                          [&] { return libcOpen(via, dirfd, target, flags, mode); });
    watchFile(static_cast<int>(fd), path);
    return static_cast<int>(fd);
}

bool isWatched(int fd) {
    return simulating() && isWatchedFile(fd);
}

} // namespace

extern "C" {

#define OPEN_WITH_MODE(name, via, ...)                                                             \
    int name(__VA_ARGS__, int flags, ...) {                                                        \
        va_list args;                                                                              \
        va_start(args, flags);                                                                     \
        mode_t mode = modeArgument(flags, args);                                                   \
        va_end(args);                                                                              \
        return openAny(via, OPEN_DIRFD, path, flags, mode);                                        \
    }

// OPEN_DIRFD is expanded where OPEN_WITH_MODE is used, not where it is defined. The first pair
// therefore passes AT_FDCWD and the second, after the redefinition, its own dirfd parameter.
#define OPEN_DIRFD AT_FDCWD
OPEN_WITH_MODE(open, Via::Open, const char *path)
OPEN_WITH_MODE(open64, Via::Open64, const char *path)
#undef OPEN_DIRFD
#define OPEN_DIRFD dirfd
OPEN_WITH_MODE(openat, Via::Openat, int dirfd, const char *path)
OPEN_WITH_MODE(openat64, Via::Openat64, int dirfd, const char *path)
#undef OPEN_DIRFD

// The fortified forms, which take no mode.
int __open_2(const char *path, int flags) {
    return openAny(Via::Open2, AT_FDCWD, path, flags, 0);
}

int __open64_2(const char *path, int flags) {
    return openAny(Via::Open64_2, AT_FDCWD, path, flags, 0);
}

int __openat_2(int dirfd, const char *path, int flags) {
    return openAny(Via::Openat2, dirfd, path, flags, 0);
}

int __openat64_2(int dirfd, const char *path, int flags) {
    return openAny(Via::Openat64_2, dirfd, path, flags, 0);
}

int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list args;
    va_start(args, request);
    // Fetched as a pointer whatever the request, then handed on as unsigned long, because some
    // i2c-dev requests carry a plain number, such as a slave address, and others a pointer.
    void *argument = va_arg(args, void *);
    va_end(args);
    BusFd *bus = busDescriptor(fd);
    if (bus == nullptr)
        return libc().ioctl(fd, request, argument);
    return simulate([&](int *error) {
        return nodeIoctl(bus, request, reinterpret_cast<unsigned long>(argument), error);
    });
}

ssize_t read(int fd, void *buffer, size_t count) {
    BusFd *bus = busDescriptor(fd);
    if (bus == nullptr)
        return libc().read(fd, buffer, count);
    return simulate([&](int *error) { return nodeRead(*bus, buffer, count, error); });
}

ssize_t __read_chk(int fd, void *buffer, size_t count, size_t size) {
    BusFd *bus = busDescriptor(fd);
    if (bus == nullptr)
        return libc().read_chk ? libc().read_chk(fd, buffer, count, size)
                               : libc().read(fd, buffer, count);
    // Repeats the C library's fortified check, since nodeRead is told the count but not the
    // buffer's size: a count of 32 for a 16-byte buffer aborts.
    if (count > size)
        abort();
    return simulate([&](int *error) { return nodeRead(*bus, buffer, count, error); });
}

ssize_t write(int fd, const void *bytes, size_t count) {
    if (isWatched(fd)) {
        char what[PATH_MAX + 32];
        snprintf(what, sizeof what, "%s %zu", watchedFileName(fd), count);
        return watchedCall("write", what, [&] { return libc().write(fd, bytes, count); });
    }
    BusFd *bus = busDescriptor(fd);
    if (bus == nullptr)
        return libc().write(fd, bytes, count);
    return simulate([&](int *error) { return nodeWrite(*bus, bytes, count, error); });
}

int close(int fd) {
    if (isWatched(fd)) {
        char what[PATH_MAX];
        // The name is copied before forgetFile drops the entry. Forgetting comes before the close
        // because the number is free afterwards: another thread could open a watched file on it,
        // and a late forgetFile would drop that one.
        snprintf(what, sizeof what, "%s", watchedFileName(fd));
        forgetFile(fd);
        return static_cast<int>(watchedCall("close", what, [&] { return libc().close(fd); }));
    }
    BusFd *bus = busDescriptor(fd);
    if (bus == nullptr)
        return libc().close(fd);
    return simulate([&](int *error) { return nodeClose(bus, error); });
}

int flock(int fd, int operation) __THROW {
    if (isWatched(fd)) {
        char what[PATH_MAX + 32];
        snprintf(what, sizeof what, "%s %s", watchedFileName(fd), traceLineLockName(operation));
        return static_cast<int>(
            watchedCall("flock", what, [&] { return libc().flock(fd, operation); }));
    }
    BusFd *bus = busDescriptor(fd);
    if (bus == nullptr)
        return libc().flock(fd, operation);
    return simulate([&](int *error) { return nodeFlock(*bus, operation, error); });
}

ssize_t pwrite(int fd, const void *bytes, size_t count, off_t offset) {
    if (!isWatched(fd))
        return libc().pwrite(fd, bytes, count, offset);
    char what[PATH_MAX + 64];
    snprintf(what, sizeof what, "%s %zu@%lld", watchedFileName(fd), count,
             static_cast<long long>(offset));
    return watchedCall("pwrite", what, [&] { return libc().pwrite(fd, bytes, count, offset); });
}

ssize_t pwrite64(int fd, const void *bytes, size_t count, off64_t offset) {
    if (!isWatched(fd))
        return libc().pwrite64 ? libc().pwrite64(fd, bytes, count, offset)
                               : libc().pwrite(fd, bytes, count, static_cast<off_t>(offset));
    char what[PATH_MAX + 64];
    snprintf(what, sizeof what, "%s %zu@%lld", watchedFileName(fd), count,
             static_cast<long long>(offset));
    // Goes by the name "pwrite", so one fault setting and one count cover both forms. ftruncate64
    // shares "ftruncate" in the same way.
    return watchedCall("pwrite", what, [&] {
        return libc().pwrite64 ? libc().pwrite64(fd, bytes, count, offset)
                               : libc().pwrite(fd, bytes, count, static_cast<off_t>(offset));
    });
}

int ftruncate(int fd, off_t length) __THROW {
    if (!isWatched(fd))
        return libc().ftruncate(fd, length);
    char what[PATH_MAX + 32];
    snprintf(what, sizeof what, "%s %lld", watchedFileName(fd), static_cast<long long>(length));
    return static_cast<int>(
        watchedCall("ftruncate", what, [&] { return libc().ftruncate(fd, length); }));
}

int ftruncate64(int fd, off64_t length) __THROW {
    auto call = [&] {
        return libc().ftruncate64 ? libc().ftruncate64(fd, length)
                                  : libc().ftruncate(fd, static_cast<off_t>(length));
    };
    if (!isWatched(fd))
        return call();
    char what[PATH_MAX + 32];
    snprintf(what, sizeof what, "%s %lld", watchedFileName(fd), static_cast<long long>(length));
    return static_cast<int>(watchedCall("ftruncate", what, call));
}

int fsync(int fd) {
    if (!isWatched(fd))
        return libc().fsync(fd);
    return static_cast<int>(
        watchedCall("fsync", watchedFileName(fd), [&] { return libc().fsync(fd); }));
}

int fdatasync(int fd) {
    if (!isWatched(fd))
        return libc().fdatasync(fd);
    return static_cast<int>(
        watchedCall("fdatasync", watchedFileName(fd), [&] { return libc().fdatasync(fd); }));
}

int renameat2(int oldDir, const char *oldPath, int newDir, const char *newPath,
              unsigned flags) __THROW {
    auto call = [&] {
        // Without the function in the C library the call fails with ENOSYS, as on a kernel that
        // lacks it. errno is set inside the lambda so that watchedCall picks it up like a real
        // failure.
        if (libc().renameat2 == nullptr)
            return (errno = ENOSYS, -1);
        return libc().renameat2(oldDir, oldPath, newDir, newPath, flags);
    };
    // One watched directory is enough, so a move into or out of the watched tree is traced as
    // well.
    if (!isWatched(oldDir) && !isWatched(newDir))
        return call();
    char what[WHAT_SIZE];
    snprintf(what, sizeof what, "%s %s %s", oldPath, newPath, renameFlagsName(flags));
    return static_cast<int>(watchedCall("renameat2", what, call));
}

int renameat(int oldDir, const char *oldPath, int newDir, const char *newPath) __THROW {
    if (!isWatched(oldDir) && !isWatched(newDir))
        return libc().renameat(oldDir, oldPath, newDir, newPath);
    char what[WHAT_SIZE];
    snprintf(what, sizeof what, "%s %s", oldPath, newPath);
    return static_cast<int>(watchedCall(
        "renameat", what, [&] { return libc().renameat(oldDir, oldPath, newDir, newPath); }));
}

int unlinkat(int dir, const char *path, int flags) __THROW {
    if (!isWatched(dir))
        return libc().unlinkat(dir, path, flags);
    char what[PATH_MAX + 32];
    snprintf(what, sizeof what, "%s %d", path, flags);
    return static_cast<int>(
        watchedCall("unlinkat", what, [&] { return libc().unlinkat(dir, path, flags); }));
}

unsigned sleep(unsigned seconds) {
    if (!simulating())
        return libc().sleep(seconds);
    // Widened before multiplying: 5000 s is 5000000000 us, more than 32 bits hold. The 0 returned
    // below means no seconds are left, which holds because clockWait does not end early on a
    // signal.
    simulatedWait("sleep", int64_t{seconds} * US_PER_S);
    return 0;
}

int usleep(useconds_t us) {
    if (!simulating())
        return libc().usleep(us);
    simulatedWait("usleep", int64_t{us});
    return 0;
}

int nanosleep(const struct timespec *request, struct timespec *remaining) {
    if (!simulating())
        return libc().nanosleep(request, remaining);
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
    if (!simulating())
        return libc().clock_nanosleep(clock, flags, request, remaining);
    // Returned rather than put in errno: clock_nanosleep reports errors by its result, unlike
    // nanosleep above.
    if (!validTimespec(request))
        return EINVAL;
    int64_t us = toUs(*request);
    // Turns a deadline into a duration. clock_gettime is the wrapper below, so a monotonic
    // deadline is measured on the virtual clock when that is in use: a deadline of 10.5 s at 10.2
    // s waits 300000 us. One already past gives a negative figure, which is traced and waited as
    // 0.
    if (flags & TIMER_ABSTIME) {
        struct timespec now = {};
        clock_gettime(clock, &now);
        us -= toUs(now);
    }
    simulatedWait("clock_nanosleep", us < 0 ? 0 : us);
    if (remaining != nullptr && !(flags & TIMER_ABSTIME))
        *remaining = {};
    return 0;
}

int clock_gettime(clockid_t clock, struct timespec *time) __THROW {
    // simulating() has to come first, as it is what starts the clock that clockIsVirtual() reports
    // on. The virtual reading is the run's real starting time plus the waits so far: a start at 5
    // s and 250000 us waited give 5.25 s, the same for all the monotonic clocks.
    if (!simulating() || !clockIsVirtual() || !isMonotonic(clock))
        return libc().clock_gettime(clock, time);
    *time = clockMonotonic();
    return 0;
}

} // extern "C"
