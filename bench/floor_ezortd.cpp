// The least a one-shot EZO RTD reading can do: the same calls, the same line.
#include "floor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main() {
    int bus = open("/dev/i2c-1", O_RDWR);
    flock(bus, LOCK_EX);
    ioctl(bus, 0x0703, 0x66);
    write(bus, "R", 1);
    usleep(1000000);
    unsigned char reply[32];
    ssize_t got = read(bus, reply, sizeof reply);
    flock(bus, LOCK_UN);
    char line[FLOOR_LINE_SIZE];
    size_t length = floorEzoLine(line, reply, got > 0 ? static_cast<size_t>(got) : 0, " }");
    write(1, line, length);
    return 0;
}
