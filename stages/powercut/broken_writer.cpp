// A writer that a power cut is known to break, to show the power-cut stage can fail: the same line
// as the daemon's, in the same two-second cycle, but written in place (O_TRUNC) and never synced.
//   usage: broken_writer PATH
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace {

constexpr size_t LINE_SIZE = 64;
constexpr unsigned WAIT_S = 1; // where the daemon waits for the circuit's reading

void writeInPlace(const char *path, double temperature) {
    char line[LINE_SIZE];
    int length = snprintf(line, sizeof line, "{ \"temperature\": %.3f }\n", temperature);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        perror("open");
        return;
    }
    if (write(fd, line, static_cast<size_t>(length)) != length)
        perror("write");
    close(fd);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: broken_writer PATH\n");
        return 2;
    }
    for (unsigned cycle = 1;; ++cycle) {
        sleep(WAIT_S);
        writeInPlace(argv[1], 20.0 + cycle / 1000.0);
        sleep(WAIT_S);
    }
}
