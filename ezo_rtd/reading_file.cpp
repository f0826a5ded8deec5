#include "reading_file.h"

#include "decimal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr size_t LINE_SIZE = 384; // the longest %.3f of a double, and the braces
constexpr char HEAD[] = "{ \"temperature\": ";
constexpr char TAIL[] = " }\n";
constexpr size_t HEAD_LENGTH = sizeof HEAD - 1;
constexpr size_t TAIL_LENGTH = sizeof TAIL - 1;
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
    // The line "{ \"temperature\": %.3f }\n", without the cost of printf in every cycle.
    char line[LINE_SIZE];
    memcpy(line, HEAD, HEAD_LENGTH);
    size_t room = sizeof line - HEAD_LENGTH - TAIL_LENGTH;
    int number = decimalFormat3(temperature, line + HEAD_LENGTH, room);
    if (number < 0 || static_cast<size_t>(number) >= room)
        return -1;
    size_t length = HEAD_LENGTH + static_cast<size_t>(number);
    memcpy(line + length, TAIL, TAIL_LENGTH);
    length += TAIL_LENGTH;
    int fd = createTemporary(temporary);
    if (fd < 0)
        return -1;
    bool written = write(fd, line, length) == static_cast<ssize_t>(length) && fsync(fd) == 0;
    written = close(fd) == 0 && written;
    if (!written || rename(temporary, path) != 0) {
        unlink(temporary);
        return -1;
    }
    return 0;
}
