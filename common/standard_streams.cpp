#include "standard_streams.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr int LAST_STANDARD_FD = STDERR_FILENO;

// A descriptor that reads as empty and refuses writes: /dev/null read-only, or where there is
// none (a bare chroot, a broken /dev), the read end of a pipe with no writer.
int openPlaceholder() {
    int fd = open("/dev/null", O_RDONLY | O_NOCTTY);
    if (fd >= 0)
        return fd;
    int ends[2];
    if (pipe(ends) != 0)
        return -1;
    close(ends[1]);
    return ends[0];
}

} // namespace

int openStandardStreams() {
    // A write to a closed pipe or past a file-size limit is a failure to tell, not a death.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    // open() hands out the lowest free descriptor: fill the gaps until it is past them.
    for (;;) {
        int fd = openPlaceholder();
        if (fd < 0)
            return -1;
        if (fd > LAST_STANDARD_FD) {
            close(fd);
            return 0;
        }
    }
}

int closeStandardOutput() {
    // The buffer goes out only now, so its failure shows only now.
    bool failed = ferror(stdout) != 0;
    failed = fclose(stdout) != 0 || failed;
    if (!failed)
        return 0;
    int error = errno;
    fprintf(stderr, "ERROR: Failed to write the reading: %s\n", strerror(error));
    return -1;
}
