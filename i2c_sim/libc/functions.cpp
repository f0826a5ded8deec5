// The C library's own functions, found past this library with dlsym(RTLD_NEXT) once.
#include "libc/functions.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

LibcFunctions functions;
pthread_once_t resolved = PTHREAD_ONCE_INIT;

template <typename F> void resolve(F &slot, const char *name) {
    slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Without these the program cannot run at all, so a missing one is fatal.
template <typename F> void require(F &slot, const char *name) {
    resolve(slot, name);
    if (slot == nullptr) {
        fprintf(stderr, "i2c-sim: cannot find the C library's %s\n", name);
        abort();
    }
}

void resolveAll() {
    require(functions.open, "open");
    require(functions.openat, "openat");
    require(functions.ioctl, "ioctl");
    require(functions.read, "read");
    require(functions.write, "write");
    require(functions.close, "close");
    require(functions.pwrite, "pwrite");
    require(functions.ftruncate, "ftruncate");
    require(functions.fsync, "fsync");
    require(functions.fdatasync, "fdatasync");
    require(functions.renameat, "renameat");
    require(functions.unlinkat, "unlinkat");
    require(functions.flock, "flock");
    require(functions.sleep, "sleep");
    require(functions.usleep, "usleep");
    require(functions.nanosleep, "nanosleep");
    require(functions.clock_nanosleep, "clock_nanosleep");
    require(functions.clock_gettime, "clock_gettime");
    // The large-file and fortified forms are missing from some C libraries.
    resolve(functions.open64, "open64");
    resolve(functions.openat64, "openat64");
    resolve(functions.open_2, "__open_2");
    resolve(functions.open64_2, "__open64_2");
    resolve(functions.openat_2, "__openat_2");
    resolve(functions.openat64_2, "__openat64_2");
    resolve(functions.read_chk, "__read_chk");
    resolve(functions.pwrite64, "pwrite64");
    resolve(functions.ftruncate64, "ftruncate64");
    resolve(functions.renameat2, "renameat2");
}

} // namespace

const LibcFunctions &libc() {
    pthread_once(&resolved, resolveAll);
    return functions;
}

int libcOpenAside(const char *path, int flags, mode_t mode) {
    int fd = libc().open(path, flags | O_CLOEXEC, mode);
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // EINVAL: the descriptor limit leaves no room above the standard ones.
    int error = errno == EINVAL ? EMFILE : errno;
    libc().close(fd);
    errno = error;
    return moved;
}
