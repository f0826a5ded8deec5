/*
 * Fills descriptors 0 to 2 before opening, so the bus gets 3 or higher.
 */
#include "open_bus.h"

#include "standard_streams.h"

#include <fcntl.h>

int openBus(const char *path) {
    if (openStandardStreams() < 0)
        return -1;
    return open(path, O_RDWR);
}
