#include "standard_streams.h"

#include <fcntl.h>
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
