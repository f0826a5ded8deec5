// The least a daemon cycle can do: the same calls, the same line, the same file replaced.
#include "floor.h"

#include <stdio.h>

int main() {
    int bus = open(EZORTD_BUS_PATH, O_RDWR);
    for (;;) {
        unsigned char reply[32];
        size_t received = floorEzoExchange(bus, reply, sizeof reply);
        char line[FLOOR_LINE_SIZE];
        size_t length = floorEzoLine(line, reply, received, " }\n");
        int fd = open("data/EZORTD.json.tmp", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
        write(fd, line, length);
        fsync(fd);
        close(fd);
        rename("data/EZORTD.json.tmp", "data/EZORTD.json");
        sleep(1);
    }
}
