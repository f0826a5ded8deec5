// The least a one-shot EZO RTD reading can do: the same calls, the same line.
#include "floor.h"

int main() {
    int bus = open(EZORTD_BUS_PATH, O_RDWR);
    unsigned char reply[32];
    size_t received = floorEzoExchange(bus, reply, sizeof reply);
    char line[FLOOR_LINE_SIZE];
    write(1, line, floorEzoLine(line, reply, received, " }"));
    return 0;
}
