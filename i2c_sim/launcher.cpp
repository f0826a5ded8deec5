// i2c-sim: runs a program on the simulated I2C bus.
#include <errno.h>
#include <getopt.h>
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
constexpr int SCENARIO_FAULT_STATUS = 125;
constexpr int EXEC_FAILED_STATUS = 127;
// A program ended by SIGSEGV (11) gives 139.
constexpr int SIGNAL_STATUS_BASE = 128;
constexpr int EMULATOR_WORDS_MAX = 16;
// Must be no smaller than the list of passed variables, since execute fills one settings slot for
// each that is set without checking for room.
constexpr int ENVIRONMENT_PASSED_MAX = 8;
constexpr size_t ARGUMENT_SIZE = PATH_MAX + 32;

const char USAGE[] =
    "usage: i2c-sim [--virtual-time] [--trace FILE] [SCENARIO] -- PROGRAM [ARG...]\n";
constexpr int FORWARDED_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
const char *const PASSED_VARIABLES[] = {"LD_PRELOAD",   "I2C_SIM_DIR",   "I2C_SIM_SCENARIO",
                                        "I2C_SIM_TIME", "I2C_SIM_TRACE", "I2C_SIM_NODE"};

bool exists(const char *path) {
    return access(path, R_OK) == 0;
}

// The preload library: named by the environment, beside this program, or where it installs.
bool findLibrary(char *out, size_t size) {
    const char *named = getenv("I2C_SIM_LIBRARY");
    // A library named in the environment is the only candidate: if it is unreadable or its path is
    // too long, the search fails without trying the other places. Here and below, a snprintf
    // result of size or more means a cut path.
    if (named != nullptr && *named != '\0')
        return snprintf(out, size, "%s", named) < static_cast<int>(size) && exists(out);
    char self[PATH_MAX];
    // readlink adds no terminator, so one byte is kept back for it.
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

// Only joins the path to the current directory, resolving no links or dots. The file is then still
// found if the program changes directory before opening it.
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
        // Reached only when execvp fails. This is the forked child, so _exit is used to leave the
        // parent's exit handlers and buffered output alone.
        _exit(EXEC_FAILED_STATUS);
    }
    // strtok cuts the text in place, so it works on a copy and not on the environment's own
    // string.
    char words[PATH_MAX];
    snprintf(words, sizeof words, "%s", emulator);
    char settings[ENVIRONMENT_PASSED_MAX][ARGUMENT_SIZE];
    char *argv[EMULATOR_WORDS_MAX + 2 * ENVIRONMENT_PASSED_MAX + 1 + 256];
    int argc = 0;
    // Words are split at spaces only, with no quoting: "qemu-arm -L /sysroot" gives three
    // arguments.
    for (char *word = strtok(words, " "); word && argc < EMULATOR_WORDS_MAX;
         word = strtok(nullptr, " "))
        argv[argc++] = word;
    int passed = 0;
    for (const char *name : PASSED_VARIABLES) {
        const char *value = getenv(name);
        if (value == nullptr)
            continue;
        // argv keeps pointers into settings, so each variable needs its own slot, intact until
        // execvp.
        snprintf(settings[passed], sizeof settings[passed], "%s=%s", name, value);
        argv[argc++] = const_cast<char *>("-E");
        argv[argc++] = settings[passed++];
    }
    // The preload is meant for the emulated program and has been passed with -E; left set, the
    // host's loader would also apply it to the emulator.
    unsetenv("LD_PRELOAD");
    for (char **word = program; *word && argc < static_cast<int>(sizeof argv / sizeof *argv) - 1;
         ++word)
        argv[argc++] = *word;
    argv[argc] = nullptr;
    execvp(argv[0], argv);
    perror(argv[0]);
    _exit(EXEC_FAILED_STATUS);
}

// The launcher's parent sees the program's end: its status, or its death by the same signal.
int passOn(int waitStatus) {
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (!WIFSIGNALED(waitStatus))
        return EXIT_FAILURE;
    int sig = WTERMSIG(waitStatus);
    // For these signals the launcher dies the same way, so a shell sees a real signal death. Other
    // signals are reported as a status of 128 plus the number.
    if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGKILL || sig == SIGPIPE) {
        // The launcher's own handler would otherwise catch the raised signal and it would live on.
        signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        // The mask may have been inherited with this signal blocked, which would leave the raise
        // pending.
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
    }
    return SIGNAL_STATUS_BASE + sig;
}

// Written by main and read in the signal handler, hence the type. It stays 0 until the fork has
// succeeded.
volatile sig_atomic_t child = 0;

// A signal sent to the launcher alone goes on to the program; one from the terminal has
// reached the program's process group already.
void forward(int sig, siginfo_t *info, void *) {
    // Without the test for a positive pid, kill with 0 would signal the launcher's whole process
    // group.
    if (child > 0 && info->si_code != SI_KERNEL)
        kill(static_cast<pid_t>(child), sig);
}

// Installs the handlers and fills the set, but blocks nothing itself; main does that with the set
// it gets back.
void forwardSignals(sigset_t *blocked) {
    struct sigaction action = {};
    action.sa_sigaction = forward;
    // SA_SIGINFO supplies the si_code that forward tests, and SA_RESTART lets waitpid carry on
    // after a signal.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(blocked);
    for (int sig : FORWARDED_SIGNALS) {
        sigaddset(blocked, sig);
        sigaction(sig, &action, nullptr);
    }
}

// Runs in the child. The defaults are restored before unblocking, so a signal already waiting
// there acts on the child and does not enter forward. The unblocking matters too, as a blocked
// mask survives exec.
void defaultSignals(const sigset_t *blocked) {
    for (int sig : FORWARDED_SIGNALS)
        signal(sig, SIG_DFL);
    sigprocmask(SIG_UNBLOCK, blocked, nullptr);
}

[[noreturn]] void usage() {
    fputs(USAGE, stderr);
    exit(USAGE_STATUS);
}

} // namespace

int main(int argc, char **argv) {
    const char *scenario = nullptr;
    const char *trace = nullptr;
    bool virtualTime = false;
    const struct option options[] = {{"virtual-time", no_argument, nullptr, 'v'},
                                     {"trace", required_argument, nullptr, 't'},
                                     {nullptr, 0, nullptr, 0}};
    // "+": the options end at the scenario or at "--", whatever the program's own look like.
    for (int option; (option = getopt_long(argc, argv, "+", options, nullptr)) != -1;) {
        if (option == 'v')
            virtualTime = true;
        else if (option == 't')
            trace = optarg;
        else
            usage();
    }
    // getopt_long steps over "--", so with no scenario it is the word just before optind: in
    // "i2c-sim -- prog" optind is 2. In "i2c-sim s.txt -- prog" it stops at 1, the "--" is checked
    // at 2 and the program starts at 3.
    bool dashesTaken = optind > 1 && strcmp(argv[optind - 1], "--") == 0;
    if (!dashesTaken) {
        if (optind + 1 >= argc || strcmp(argv[optind + 1], "--") != 0)
            usage();
        scenario = argv[optind];
        optind += 2;
    }
    if (optind >= argc)
        usage();
    char **program = argv + optind;

    char library[PATH_MAX];
    if (!findLibrary(library, sizeof library)) {
        fputs("i2c-sim: cannot find libi2c-sim.so (set I2C_SIM_LIBRARY)\n", stderr);
        return EXIT_FAILURE;
    }
    // Used for the scenario and then the trace, which works because setenv copies the string.
    char path[PATH_MAX];
    if (scenario != nullptr) {
        // Read by the program as a stream, so a pipe or <(...) serves as well as a file.
        if (!exists(scenario) || !absolute(scenario, path, sizeof path)) {
            int error = errno;
            fprintf(stderr, "i2c-sim: %s: %s\n", scenario, strerror(error));
            return SCENARIO_FAULT_STATUS;
        }
        setenv("I2C_SIM_SCENARIO", path, 1);
    }
    if (trace != nullptr && absolute(trace, path, sizeof path))
        setenv("I2C_SIM_TRACE", path, 1);
    // Set on each run, so a value inherited from the caller's environment cannot choose the clock.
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
    // The simulator's library goes first, so its functions are found before those of any library
    // the caller already preloads.
    snprintf(preloads, sizeof preloads, "%s%s%s", library, preload && *preload ? ":" : "",
             preload ? preload : "");
    setenv("LD_PRELOAD", preloads, 1);

    // Blocked until the program's pid is known, so that no signal is lost in between.
    sigset_t blocked;
    forwardSignals(&blocked);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        perror("i2c-sim: fork");
        return EXIT_FAILURE;
    }
    if (pid == 0) {
        defaultSignals(&blocked);
        execute(program);
    }
    // Stored before unblocking, so a signal held back since the fork finds a pid to go to.
    child = pid;
    sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
    int waitStatus = 0;
    while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    if (dir[0] != '\0') {
        char backing[PATH_MAX + 16];
        snprintf(backing, sizeof backing, "%s/i2c-bus", dir);
        unlink(backing);
        // rmdir removes only an empty directory, so one holding any other file stays.
        rmdir(dir);
    }
    // Comes after the cleanup, because passOn may end the launcher by a signal.
    return passOn(waitStatus);
}
