#include "standard_streams.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr int LAST_STANDARD_FD = STDERR_FILENO;

} // namespace

void openStandardStreams() {
    // open() hands out the lowest free descriptor: fill the gaps until it is past them.
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_NOCTTY);
        if (fd < 0)
            return;
        if (fd > LAST_STANDARD_FD) {
            close(fd);
            return;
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
