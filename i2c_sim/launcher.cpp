// i2c-sim: runs a program on the simulated I2C bus.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef I2C_SIM_LIBRARY_FROM_BIN
#define I2C_SIM_LIBRARY_FROM_BIN "../lib/i2c-sim/libi2c-sim.so"
#endif

namespace {

constexpr int USAGE_STATUS = 2;
constexpr int EXEC_FAILED_STATUS = 127;
constexpr int SIGNAL_STATUS_BASE = 128;
constexpr int EMULATOR_WORDS_MAX = 16;
constexpr int ENVIRONMENT_PASSED_MAX = 8;
constexpr size_t ARGUMENT_SIZE = PATH_MAX + 32;

const char USAGE[] =
    "usage: i2c-sim [--virtual-time] [--trace FILE] [SCENARIO] -- PROGRAM [ARG...]\n";
const char *const PASSED_VARIABLES[] = {"LD_PRELOAD",   "I2C_SIM_DIR",   "I2C_SIM_SCENARIO",
                                        "I2C_SIM_TIME", "I2C_SIM_TRACE", "I2C_SIM_NODE"};

bool exists(const char *path) {
    return access(path, R_OK) == 0;
}

// The preload library: named by the environment, beside this program, or where it installs.
bool findLibrary(char *out, size_t size) {
    const char *named = getenv("I2C_SIM_LIBRARY");
    if (named != nullptr && *named != '\0')
        return snprintf(out, size, "%s", named) < static_cast<int>(size) && exists(out);
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return false;
    self[length] = '\0';
    char *slash = strrchr(self, '/');
    if (slash == nullptr)
        return false;
    *slash = '\0';
    if (snprintf(out, size, "%s/libi2c-sim.so", self) < static_cast<int>(size) && exists(out))
        return true;
    return snprintf(out, size, "%s/%s", self, I2C_SIM_LIBRARY_FROM_BIN) < static_cast<int>(size) &&
           exists(out);
}

bool absolute(const char *path, char *out, size_t size) {
    if (path[0] == '/')
        return snprintf(out, size, "%s", path) < static_cast<int>(size);
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) != nullptr &&
           snprintf(out, size, "%s/%s", cwd, path) < static_cast<int>(size);
}

// With I2C_SIM_EMULATOR (a qemu-user command), the program runs under it, the settings passed in.
[[noreturn]] void execute(char **program) {
    const char *emulator = getenv("I2C_SIM_EMULATOR");
    if (emulator == nullptr || *emulator == '\0') {
        execvp(program[0], program);
        perror(program[0]);
        _exit(EXEC_FAILED_STATUS);
    }
    char words[PATH_MAX];
    snprintf(words, sizeof words, "%s", emulator);
    char settings[ENVIRONMENT_PASSED_MAX][ARGUMENT_SIZE];
    char *argv[EMULATOR_WORDS_MAX + 2 * ENVIRONMENT_PASSED_MAX + 1 + 256];
    int argc = 0;
    for (char *word = strtok(words, " "); word && argc < EMULATOR_WORDS_MAX;
         word = strtok(nullptr, " "))
        argv[argc++] = word;
    int passed = 0;
    for (const char *name : PASSED_VARIABLES) {
        const char *value = getenv(name);
        if (value == nullptr)
            continue;
        snprintf(settings[passed], sizeof settings[passed], "%s=%s", name, value);
        argv[argc++] = const_cast<char *>("-E");
        argv[argc++] = settings[passed++];
    }
    unsetenv("LD_PRELOAD");
    for (char **word = program; *word && argc < static_cast<int>(sizeof argv / sizeof *argv) - 1;
         ++word)
        argv[argc++] = *word;
    argv[argc] = nullptr;
    execvp(argv[0], argv);
    perror(argv[0]);
    _exit(EXEC_FAILED_STATUS);
}

int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return SIGNAL_STATUS_BASE + WTERMSIG(waitStatus);
    return EXIT_FAILURE;
}

} // namespace

int main(int argc, char **argv) {
    const char *scenario = nullptr;
    const char *trace = nullptr;
    bool virtualTime = false;
    int at = 1;
    for (; at < argc && strcmp(argv[at], "--") != 0; ++at) {
        if (strcmp(argv[at], "--virtual-time") == 0)
            virtualTime = true;
        else if (strcmp(argv[at], "--trace") == 0 && at + 1 < argc)
            trace = argv[++at];
        else if (argv[at][0] != '-' && scenario == nullptr)
            scenario = argv[at];
        else {
            fputs(USAGE, stderr);
            return USAGE_STATUS;
        }
    }
    if (at + 1 >= argc) {
        fputs(USAGE, stderr);
        return USAGE_STATUS;
    }
    char **program = argv + at + 1;

    char library[PATH_MAX];
    if (!findLibrary(library, sizeof library)) {
        fputs("i2c-sim: cannot find libi2c-sim.so (set I2C_SIM_LIBRARY)\n", stderr);
        return EXIT_FAILURE;
    }
    char path[PATH_MAX];
    if (scenario != nullptr) {
        if (!exists(scenario) || !absolute(scenario, path, sizeof path)) {
            perror(scenario);
            return EXIT_FAILURE;
        }
        setenv("I2C_SIM_SCENARIO", path, 1);
    }
    if (trace != nullptr && absolute(trace, path, sizeof path))
        setenv("I2C_SIM_TRACE", path, 1);
    setenv("I2C_SIM_TIME", virtualTime ? "virtual" : "real", 1);

    // The run's own directory holds the file behind the bus descriptors.
    char dir[PATH_MAX] = "";
    const char *given = getenv("I2C_SIM_DIR");
    if (given == nullptr || *given == '\0') {
        const char *tmp = getenv("TMPDIR");
        snprintf(dir, sizeof dir, "%s/i2c-sim.XXXXXX", tmp && *tmp ? tmp : "/tmp");
        if (mkdtemp(dir) == nullptr) {
            perror("i2c-sim: mkdtemp");
            return EXIT_FAILURE;
        }
        setenv("I2C_SIM_DIR", dir, 1);
    }
    const char *preload = getenv("LD_PRELOAD");
    char preloads[2 * PATH_MAX];
    snprintf(preloads, sizeof preloads, "%s%s%s", library, preload && *preload ? ":" : "",
             preload ? preload : "");
    setenv("LD_PRELOAD", preloads, 1);

    // The launcher itself ignores the signals a terminal sends, so that the program decides.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    pid_t child = fork();
    if (child < 0) {
        perror("i2c-sim: fork");
        return EXIT_FAILURE;
    }
    if (child == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        execute(program);
    }
    int waitStatus = 0;
    while (waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    if (dir[0] != '\0') {
        char backing[PATH_MAX + 16];
        snprintf(backing, sizeof backing, "%s/i2c-bus", dir);
        unlink(backing);
        rmdir(dir);
    }
    return statusOf(waitStatus);
}
