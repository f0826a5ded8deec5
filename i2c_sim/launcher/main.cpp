// i2c-sim: runs a program on the simulated I2C bus: its options, the run directory, the program
// started under the preload library (and an emulator), its signals passed on and its end passed
// back.
#include "launcher/convert_recording.h"
#include "run/shared_state.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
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
constexpr int SIGNAL_STATUS_BASE = 128;
constexpr int EMULATOR_WORDS_MAX = 16;
constexpr int ENVIRONMENT_PASSED_MAX = 9;
constexpr size_t ARGUMENT_SIZE = PATH_MAX + 32;

const char USAGE[] =
    "usage: i2c-sim [--virtual-time] [--trace FILE] [SCENARIO] -- PROGRAM [ARG...]\n"
    "       i2c-sim --record FILE -- PROGRAM [ARG...]\n"
    "       i2c-sim --convert RECORDING\n";
const char HELP[] =
    "Runs PROGRAM on a simulated I2C bus, with the EZO RTD and the HTU21D on it.\n"
    "  --virtual-time  waits and the monotonic clocks run on a virtual clock, at once\n"
    "  --trace FILE    appends a line for each bus call and wait to FILE\n"
    "  SCENARIO        a file of the devices' replies and faults, exchange by exchange\n"
    "  --record FILE   on a board: PROGRAM uses the real bus, and FILE gets its calls\n"
    "  --convert RECORDING  prints the scenario that replays a recording\n"
    "  --help          prints this and exits\n"
    "The status is PROGRAM's, or its signal; 124: its scenario was spent; 125: the scenario\n"
    "is wrong; 127: PROGRAM cannot be run; 2: a usage error. See i2c-sim(1).\n";
// Signals that neither end a process nor stop it, or that no process can catch.
constexpr int KEPT_SIGNALS[] = {SIGKILL, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU,
                                SIGCONT, SIGCHLD, SIGURG,  SIGWINCH};
// Raised by the kernel for a fault of the process itself.
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
// Sent by a terminal to its whole foreground process group, the program's included.
constexpr int TERMINAL_SIGNALS[] = {SIGINT, SIGQUIT, SIGHUP};
const char *const PASSED_VARIABLES[] = {"LD_PRELOAD",   "I2C_SIM_DIR",         "I2C_SIM_SCENARIO",
                                        "I2C_SIM_TIME", "I2C_SIM_TRACE",       "I2C_SIM_NODE",
                                        "I2C_SIM_MAP",  "I2C_SIM_FILE_FAULTS", "I2C_SIM_RECORD"};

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

bool isIn(int sig, const int *list, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (list[i] == sig)
            return true;
    return false;
}

template <size_t N> bool isIn(int sig, const int (&list)[N]) {
    return isIn(sig, list, N);
}

// The launcher's parent sees the program's end: its status, or its death by the same signal.
// A core of the launcher would only mislead, so it dies without one.
int passOn(int waitStatus) {
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (!WIFSIGNALED(waitStatus))
        return EXIT_FAILURE;
    int sig = WTERMSIG(waitStatus);
    prctl(PR_SET_DUMPABLE, 0);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    return SIGNAL_STATUS_BASE + sig;
}

volatile sig_atomic_t child = 0;

// Every signal that would end the launcher goes on to the program, which the launcher then
// outlives to pass its end on. Not forwarded: what a terminal sent to the whole group (the
// program has it already), and the launcher's own fault, which ends it, and the program with it.
void forward(int sig, siginfo_t *info, void *) {
    int saved = errno;
    bool fromKernel = info->si_code > 0;
    if (fromKernel && isIn(sig, FAULT_SIGNALS)) {
        struct sigaction fatal = {};
        fatal.sa_handler = SIG_DFL;
        sigaction(sig, &fatal, nullptr);
    } else if (!(fromKernel && isIn(sig, TERMINAL_SIGNALS)) && child > 0) {
        kill(static_cast<pid_t>(child), sig);
    }
    errno = saved;
}

// The signals forwarded: those that end a process by default and were not ignored when the
// launcher started (ignored ones stay ignored, for the program too, as nohup wants).
void forwardSignals(sigset_t *forwarded) {
    struct sigaction action = {};
    action.sa_sigaction = forward;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&action.sa_mask);
    sigemptyset(forwarded);
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        if (isIn(sig, KEPT_SIGNALS) || (sig > SIGSYS && sig < SIGRTMIN))
            continue;
        struct sigaction was = {};
        if (sigaction(sig, nullptr, &was) != 0 || was.sa_handler == SIG_IGN)
            continue;
        if (sigaction(sig, &action, nullptr) == 0)
            sigaddset(forwarded, sig);
    }
}

// Between fork and exec: the program starts with the signals as the launcher found them, and
// dies with the launcher, even of SIGKILL.
void childSignals(const sigset_t *forwarded, const sigset_t *mask, pid_t launcher) {
    for (int sig = 1; sig <= SIGRTMAX; ++sig)
        if (sigismember(forwarded, sig) == 1)
            signal(sig, SIG_DFL);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != launcher)
        _exit(EXEC_FAILED_STATUS);
    sigprocmask(SIG_SETMASK, mask, nullptr);
}

// The run directory holds only what the preload layer made in it.
void removeRunDirectory(const char *dir) {
    if (dir[0] == '\0')
        return;
    if (DIR *entries = opendir(dir)) {
        while (struct dirent *entry = readdir(entries))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                unlinkat(dirfd(entries), entry->d_name, 0);
        closedir(entries);
    }
    rmdir(dir);
}

// Waits for the program's end without reaping it, so that no signal is forwarded to another
// process that took its pid.
int waitForProgram(pid_t pid, const sigset_t *forwarded) {
    siginfo_t info = {};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    sigprocmask(SIG_BLOCK, forwarded, nullptr);
    child = 0;
    int waitStatus = 0;
    while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    return waitStatus;
}

// Empty: the first process sizes it, which zero-fills it, the state at power-on.
bool makeStateFile(const char *dir) {
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/%s", dir, SHARED_STATE_FILE) >=
        static_cast<int>(sizeof path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

[[noreturn]] void usage();

// --convert takes nothing else.
[[noreturn]] void convert(const char *recording, bool alone) {
    if (!alone)
        usage();
    bool converted = convertRecording(recording, stdout);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("i2c-sim: standard output");
        exit(EXIT_FAILURE);
    }
    exit(converted ? EXIT_SUCCESS : EXIT_FAILURE);
}

[[noreturn]] void usage() {
    fputs(USAGE, stderr);
    exit(USAGE_STATUS);
}

[[noreturn]] void help() {
    if (fputs(USAGE, stdout) == EOF || fputs(HELP, stdout) == EOF || fflush(stdout) != 0) {
        perror("i2c-sim: standard output");
        exit(EXIT_FAILURE);
    }
    exit(EXIT_SUCCESS);
}

} // namespace

int main(int argc, char **argv) {
    const char *scenario = nullptr;
    const char *trace = nullptr;
    const char *record = nullptr;
    bool virtualTime = false;
    const struct option options[] = {
        {"virtual-time", no_argument, nullptr, 'v'}, {"trace", required_argument, nullptr, 't'},
        {"record", required_argument, nullptr, 'r'}, {"convert", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0}};
    // "+": the options end at the scenario or at "--", whatever the program's own look like.
    for (int option; (option = getopt_long(argc, argv, "+", options, nullptr)) != -1;) {
        if (option == 'v')
            virtualTime = true;
        else if (option == 't')
            trace = optarg;
        else if (option == 'r')
            record = optarg;
        else if (option == 'c')
            convert(optarg, optind == argc);
        else if (option == 'h')
            help();
        else
            usage();
    }
    bool dashesTaken = optind > 1 && strcmp(argv[optind - 1], "--") == 0;
    if (!dashesTaken) {
        if (optind + 1 >= argc || strcmp(argv[optind + 1], "--") != 0)
            usage();
        scenario = argv[optind];
        optind += 2;
    }
    // A recording is of the real bus, as it answers: no scenario, no virtual clock; it is the
    // trace.
    if (optind >= argc ||
        (record != nullptr && (scenario != nullptr || virtualTime || trace != nullptr)))
        usage();
    char **program = argv + optind;

    char library[PATH_MAX];
    if (!findLibrary(library, sizeof library)) {
        fputs("i2c-sim: cannot find libi2c-sim.so (set I2C_SIM_LIBRARY)\n", stderr);
        return EXIT_FAILURE;
    }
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
    if (record != nullptr && absolute(record, path, sizeof path))
        setenv("I2C_SIM_RECORD", path, 1);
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
    // One bus for the whole run: every process under it maps this file.
    if (!makeStateFile(getenv("I2C_SIM_DIR"))) {
        perror("i2c-sim: bus state");
        removeRunDirectory(dir);
        return EXIT_FAILURE;
    }
    const char *preload = getenv("LD_PRELOAD");
    char preloads[2 * PATH_MAX];
    snprintf(preloads, sizeof preloads, "%s%s%s", library, preload && *preload ? ":" : "",
             preload ? preload : "");
    setenv("LD_PRELOAD", preloads, 1);

    // Blocked until the program's pid is known, so that no signal is lost in between.
    sigset_t forwarded;
    sigset_t mask;
    forwardSignals(&forwarded);
    sigprocmask(SIG_BLOCK, &forwarded, &mask);
    pid_t launcher = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        perror("i2c-sim: fork");
        removeRunDirectory(dir);
        return EXIT_FAILURE;
    }
    if (pid == 0) {
        childSignals(&forwarded, &mask, launcher);
        execute(program);
    }
    child = pid;
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    int waitStatus = waitForProgram(pid, &forwarded);
    removeRunDirectory(dir);
    return passOn(waitStatus);
}
