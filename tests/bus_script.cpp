// bus_script: makes the bus calls its arguments name, one line of output each, so that tests can
// drive the simulated devices in ways the real programs never do.
//   open PATH | addr N | ioctl REQUEST | write HEX... ; | read N | sleep S | usleep US
//   nanosleep US | clock | close
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int SENTINEL_ERRNO = 4321;
constexpr size_t BUFFER_SIZE = 256;

void report(const char *what, long result) {
    if (result < 0)
        printf("%s -> -1 %s\n", what, strerror(errno));
    else if (errno != SENTINEL_ERRNO)
        printf("%s -> %ld but errno changed to %d\n", what, result, errno);
    else
        printf("%s -> %ld\n", what, result);
}

long long monotonicUs() {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

} // namespace

int main(int argc, char **argv) {
    int bus = -1;
    long long start = monotonicUs();
    for (int at = 1; at < argc; ++at) {
        const char *op = argv[at];
        const char *value = at + 1 < argc ? argv[at + 1] : "0";
        errno = SENTINEL_ERRNO;
        if (strcmp(op, "open") == 0) {
            bus = open(value, O_RDWR);
            report("open", bus < 0 ? -1 : 0);
            ++at;
        } else if (strcmp(op, "addr") == 0) {
            report("addr", ioctl(bus, 0x0703, strtoul(value, nullptr, 0)));
            ++at;
        } else if (strcmp(op, "ioctl") == 0) {
            report("ioctl", ioctl(bus, strtoul(value, nullptr, 0), 0));
            ++at;
        } else if (strcmp(op, "write") == 0) {
            unsigned char bytes[BUFFER_SIZE];
            size_t count = 0;
            while (++at < argc && strcmp(argv[at], ";") != 0 && count < sizeof bytes)
                bytes[count++] = static_cast<unsigned char>(strtoul(argv[at], nullptr, 16));
            errno = SENTINEL_ERRNO;
            report("write", write(bus, bytes, count));
        } else if (strcmp(op, "read") == 0) {
            unsigned char bytes[BUFFER_SIZE];
            size_t count = strtoul(value, nullptr, 0);
            ssize_t got = read(bus, bytes, count < sizeof bytes ? count : sizeof bytes);
            report("read", got);
            for (ssize_t i = 0; i < got; ++i)
                printf(i ? " %02x" : "%02x", bytes[i]);
            if (got > 0)
                putchar('\n');
            ++at;
        } else if (strcmp(op, "sleep") == 0) {
            report("sleep", sleep(static_cast<unsigned>(atoi(value))));
            ++at;
        } else if (strcmp(op, "usleep") == 0) {
            report("usleep", usleep(static_cast<useconds_t>(atol(value))));
            ++at;
        } else if (strcmp(op, "nanosleep") == 0) {
            long us = atol(value);
            struct timespec wait = {us / 1000000, us % 1000000 * 1000};
            report("nanosleep", nanosleep(&wait, nullptr));
            ++at;
        } else if (strcmp(op, "clock") == 0) {
            printf("clock %lld\n", monotonicUs() - start);
        } else if (strcmp(op, "close") == 0) {
            report("close", close(bus));
        } else {
            fprintf(stderr, "bus_script: unknown step %s\n", op);
            return 2;
        }
    }
    return 0;
}
