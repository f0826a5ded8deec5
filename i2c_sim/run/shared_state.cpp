// The run's shared state: a file in the run directory mapped by every process, locked around
// each bus call.
#include "run/shared_state.h"

#include "libc/functions.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// As for a wrong scenario: the bus cannot go on.
constexpr int STATE_FAILED_STATUS = 125;

RunState own = {};
RunState *state = &own;
char path[PATH_MAX];
int lockFd = -1;
pid_t lockPid = 0;

// A lock is taken by an open file, which a child made by fork would share with its parent:
// each process locks through a file of its own.
int lockFile() {
    pid_t pid = getpid();
    if (lockFd >= 0 && lockPid == pid)
        return lockFd;
    if (lockFd >= 0 && lockPid != pid)
        libc().close(lockFd);
    lockFd = libcOpenAside(path, O_RDWR);
    lockPid = pid;
    return lockFd;
}

// Without the lock two processes' calls would mix on the shared bus: an interrupted wait is
// taken up again, and any other failure ends the program rather than let it run unlocked.
void lockOrEnd(int fd, int operation) {
    while (libc().flock(fd, operation) != 0) {
        int error = errno;
        if (error == EINTR)
            continue;
        errno = error;
        perror("i2c-sim: bus state lock");
        exit(STATE_FAILED_STATUS);
    }
}

} // namespace

void sharedStateStart(const char *runDir) {
    snprintf(path, sizeof path, "%s/%s", runDir, SHARED_STATE_FILE);
    int fd = libcOpenAside(path, O_RDWR);
    // No file, no shared bus: the process has one of its own. A file that is there but cannot
    // be opened would split the run's bus without a word.
    if (fd < 0 && errno == ENOENT)
        return;
    if (fd < 0) {
        perror("i2c-sim: bus state");
        exit(STATE_FAILED_STATUS);
    }
    // The launcher leaves the file empty; the first process sizes it, which zero-fills it.
    lockOrEnd(fd, LOCK_EX);
    struct stat status = {};
    if (fstat(fd, &status) == 0 && status.st_size < static_cast<off_t>(sizeof(RunState)))
        libc().ftruncate(fd, sizeof(RunState));
    void *map = mmap(nullptr, sizeof(RunState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    lockOrEnd(fd, LOCK_UN);
    if (map == MAP_FAILED) {
        perror("i2c-sim: bus state");
        libc().close(fd);
        return;
    }
    state = static_cast<RunState *>(map);
    lockFd = fd;
    lockPid = getpid();
}

RunState &sharedState() {
    return *state;
}

void sharedStateLock() {
    if (state != &own)
        lockOrEnd(lockFile(), LOCK_EX);
}

void sharedStateUnlock() {
    if (state != &own)
        lockOrEnd(lockFile(), LOCK_UN);
}
