#include "reading_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr size_t LINE_SIZE = 384;  // the longest %.3f of a double, and the braces
constexpr mode_t FILE_MODE = 0666; // narrowed by the umask, as fopen does
constexpr int CREATE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

int createTemporary(const char *temporary) {
    int fd = open(temporary, CREATE_FLAGS, FILE_MODE);
    if (fd < 0 && errno == EEXIST) {
        // Left by a run killed mid-cycle, or planted: removed, never followed.
        unlink(temporary);
        fd = open(temporary, CREATE_FLAGS, FILE_MODE);
    }
    return fd;
}

} // namespace

int writeReadingFile(const char *path, const char *temporary, double temperature) {
    char line[LINE_SIZE];
    int length = snprintf(line, sizeof line, "{ \"temperature\": %.3f }\n", temperature);
    if (length < 0 || static_cast<size_t>(length) >= sizeof line)
        return -1;
    int fd = createTemporary(temporary);
    if (fd < 0)
        return -1;
    bool written = write(fd, line, static_cast<size_t>(length)) == length && fsync(fd) == 0;
    written = close(fd) == 0 && written;
    if (!written || rename(temporary, path) != 0) {
        unlink(temporary);
        return -1;
    }
    return 0;
}
