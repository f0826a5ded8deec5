// bus_script: makes the bus calls its arguments name, one line of output each, so that tests can
// drive the simulated devices in ways the real programs never do.
//   open PATH | addr N | ioctl REQUEST | write HEX... ; | read N | sleep S | usleep US
//   nanosleep US | clock | close | funcs | pec N | tenbit N
//   catch-usr1                           (a handler for SIGUSR1, without SA_RESTART: a blocking
//                                         call it cuts short fails with EINTR)
//   wait-fifo PATH                       (opens the FIFO for reading: waits for a writer)
//   close-others                         (closes every descriptor but the standard ones and the
//                                         bus, as a daemon closes what it inherited)
//   rdwr w ADDR HEX... r ADDR N ... ;   (one I2C_RDWR call, its messages in order)
//   rdwr-nullbuf ADDR N                  (one read message of N bytes and no buffer)
//   smbus read|write SIZE COMMAND HEX... ;   (one I2C_SMBUS call: the value, or a block's bytes;
//                                             for a block read, its length)
#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int SENTINEL_ERRNO = 4321;
constexpr size_t BUFFER_SIZE = 256;
constexpr size_t MESSAGES_MAX = 8;
constexpr int DESCRIPTORS_MAX = 1024;

void caught(int) {}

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

void printHex(const unsigned char *bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        printf(i ? " %02x" : "%02x", bytes[i]);
    if (count > 0)
        putchar('\n');
}

bool isEnd(const char *word) {
    return strcmp(word, ";") == 0 || strcmp(word, "w") == 0 || strcmp(word, "r") == 0;
}

// rdwr: the messages up to ";", then one I2C_RDWR call, then each read message's bytes.
int rdwr(int bus, char **argv, int argc, int at) {
    i2c_msg messages[MESSAGES_MAX] = {};
    unsigned char buffers[MESSAGES_MAX][BUFFER_SIZE];
    __u32 count = 0;
    while (at + 2 < argc && strcmp(argv[at + 1], ";") != 0 && count < MESSAGES_MAX) {
        bool read = strcmp(argv[++at], "r") == 0;
        i2c_msg &message = messages[count];
        message.addr = static_cast<__u16>(strtoul(argv[++at], nullptr, 0));
        message.buf = buffers[count++];
        if (read) {
            message.flags = I2C_M_RD;
            message.len = static_cast<__u16>(strtoul(argv[++at], nullptr, 0));
            continue;
        }
        while (at + 1 < argc && !isEnd(argv[at + 1]) && message.len < BUFFER_SIZE)
            message.buf[message.len++] =
                static_cast<unsigned char>(strtoul(argv[++at], nullptr, 16));
    }
    i2c_rdwr_ioctl_data data = {messages, count};
    errno = SENTINEL_ERRNO;
    int result = ioctl(bus, I2C_RDWR, &data);
    report("rdwr", result);
    for (__u32 i = 0; result >= 0 && i < count; ++i)
        if (messages[i].flags & I2C_M_RD)
            printHex(messages[i].buf, messages[i].len);
    return at + 1;
}

// smbus: one I2C_SMBUS call, then what it gave back.
int smbus(int bus, char **argv, int argc, int at) {
    bool read = strcmp(argv[++at], "read") == 0;
    __u32 size = static_cast<__u32>(strtoul(argv[++at], nullptr, 0));
    __u8 command = static_cast<__u8>(strtoul(argv[++at], nullptr, 0));
    unsigned char values[BUFFER_SIZE];
    size_t count = 0;
    while (++at < argc && strcmp(argv[at], ";") != 0 && count < sizeof values)
        values[count++] = static_cast<unsigned char>(strtoul(argv[at], nullptr, 16));
    i2c_smbus_data data = {};
    bool block = size == I2C_SMBUS_BLOCK_DATA || size >= I2C_SMBUS_I2C_BLOCK_BROKEN;
    if (block) {
        data.block[0] = static_cast<__u8>(read && count > 0 ? values[0] : count);
        if (!read)
            memcpy(data.block + 1, values,
                   count < I2C_SMBUS_BLOCK_MAX ? count : I2C_SMBUS_BLOCK_MAX);
    } else {
        data.word = static_cast<__u16>(count > 1 ? values[0] | values[1] << 8
                                       : count   ? values[0]
                                                 : 0);
    }
    i2c_smbus_ioctl_data args = {static_cast<__u8>(read ? I2C_SMBUS_READ : I2C_SMBUS_WRITE),
                                 command, size, &data};
    errno = SENTINEL_ERRNO;
    int result = ioctl(bus, I2C_SMBUS, &args);
    report("smbus", result);
    if (result < 0 || (!read && size != I2C_SMBUS_PROC_CALL))
        return at;
    if (block)
        printHex(data.block + 1, data.block[0]);
    else if (size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL)
        printf("%04x\n", data.word);
    else if (size != I2C_SMBUS_QUICK)
        printf("%02x\n", data.byte);
    else
        printf("%04x\n", data.word); // what a quick read must leave as it was
    return at;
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
            printHex(bytes, got > 0 ? static_cast<size_t>(got) : 0);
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
        } else if (strcmp(op, "funcs") == 0) {
            unsigned long funcs = 0;
            int result = ioctl(bus, I2C_FUNCS, &funcs);
            report("funcs", result);
            if (result >= 0)
                printf("%#lx\n", funcs);
        } else if (strcmp(op, "pec") == 0) {
            report("pec", ioctl(bus, I2C_PEC, strtoul(value, nullptr, 0)));
            ++at;
        } else if (strcmp(op, "tenbit") == 0) {
            report("tenbit", ioctl(bus, I2C_TENBIT, strtoul(value, nullptr, 0)));
            ++at;
        } else if (strcmp(op, "rdwr") == 0) {
            at = rdwr(bus, argv, argc, at);
        } else if (strcmp(op, "rdwr-nullbuf") == 0) {
            // One read message of LEN bytes with no buffer behind it.
            i2c_msg message = {static_cast<__u16>(strtoul(value, nullptr, 0)), I2C_M_RD,
                               static_cast<__u16>(strtoul(argv[at + 2], nullptr, 0)), nullptr};
            i2c_rdwr_ioctl_data data = {&message, 1};
            report("rdwr", ioctl(bus, I2C_RDWR, &data));
            at += 2;
        } else if (strcmp(op, "smbus") == 0) {
            at = smbus(bus, argv, argc, at);
        } else if (strcmp(op, "catch-usr1") == 0) {
            struct sigaction action = {};
            action.sa_handler = caught;
            report("catch-usr1", sigaction(SIGUSR1, &action, nullptr));
        } else if (strcmp(op, "wait-fifo") == 0) {
            int fd = open(value, O_RDONLY | O_CLOEXEC);
            report("wait-fifo", fd < 0 ? -1 : 0);
            if (fd >= 0)
                close(fd);
            ++at;
        } else if (strcmp(op, "close-others") == 0) {
            for (int fd = STDERR_FILENO + 1; fd < DESCRIPTORS_MAX; ++fd)
                if (fd != bus)
                    close(fd);
            errno = SENTINEL_ERRNO;
            report("close-others", 0);
        } else if (strcmp(op, "close") == 0) {
            report("close", close(bus));
        } else {
            fprintf(stderr, "bus_script: unknown step %s\n", op);
            return 2;
        }
    }
    return 0;
}
