// A spent scenario ends the program: its leak figures traced, a line on standard error, status 124.
#include "run/scenario_spent.h"

#include "libc/functions.h"
#include "run/trace.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr size_t STATUS_SIZE = 4096;
constexpr size_t LINE_SIZE = 96;
// Apart from the program's own statuses, as 125 is for a wrong scenario.
constexpr int SCENARIO_SPENT_STATUS = 124;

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

long anonymousKb() {
    char status[STATUS_SIZE] = "";
    int fd = libc().open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t got = libc().read(fd, status, sizeof status - 1);
        status[got > 0 ? got : 0] = '\0';
        libc().close(fd);
    }
    return statusKb(status, "RssAnon:");
}

} // namespace

// A program stopped by its scenario has not succeeded.
void endSpentRun(long exchanges) {
    // Bytes in use on the program's own heap: exact, and the same under an emulator, whose own
    // memory /proc would count in.
    size_t heapBytes = mallinfo2().uordblks;
    int descriptors = openDescriptors();
    traceEvent(traceLineEnd, exchanges, descriptors, heapBytes, anonymousKb());
    char line[LINE_SIZE];
    int length = snprintf(line, sizeof line, "i2c-sim: scenario spent after %ld exchange%s\n",
                          exchanges, exchanges == 1 ? "" : "s");
    if (length > 0)
        libc().write(STDERR_FILENO, line, static_cast<size_t>(length));
    exit(SCENARIO_SPENT_STATUS);
}
