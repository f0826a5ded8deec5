// measure_run PROGRAM [ARG...]: runs it and prints on stderr what it cost the machine: its peak
// resident memory in kB and its CPU time, user and system, in microseconds. Exits as it did.
#include <stdio.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr long US_PER_S = 1000000;

long microseconds(const struct timeval &time) {
    return time.tv_sec * US_PER_S + time.tv_usec;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    pid_t child = fork();
    if (child == 0) {
        // Without address randomization a run touches the same pages each time, and its peak
        // memory repeats.
        personality(ADDR_NO_RANDOMIZE);
        execvp(argv[1], argv + 1);
        perror(argv[1]);
        _exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    if (child < 0 || wait4(child, &status, 0, &usage) != child)
        return 1;
    fprintf(stderr, "peak_rss_kb %ld\ncpu_us %ld\n", usage.ru_maxrss,
            microseconds(usage.ru_utime) + microseconds(usage.ru_stime));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
