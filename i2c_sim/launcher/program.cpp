// The program under the preload library: its environment and its start.
#include "launcher/program.h"

#include "run/settings.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef I2C_SIM_LIBRARY_FROM_BIN
// Taken from the directory of the launcher's own binary: a launcher in /usr/bin looks for
// /usr/bin/../lib/i2c-sim/libi2c-sim.so. A build may define another path.
#define I2C_SIM_LIBRARY_FROM_BIN "../lib/i2c-sim/libi2c-sim.so"
#endif

namespace {

constexpr int EXEC_FAILED_STATUS = 127;
constexpr int EMULATOR_WORDS_MAX = 16;
constexpr int PROGRAM_WORDS_MAX = 256;
// One for LD_PRELOAD, then one for each name in PRELOAD_SETTINGS.
constexpr int ENVIRONMENT_PASSED_MAX =
    1 + static_cast<int>(sizeof PRELOAD_SETTINGS / sizeof *PRELOAD_SETTINGS);
constexpr size_t ARGUMENT_SIZE = PATH_MAX + 32;

bool exists(const char *path) {
    return access(path, R_OK) == 0;
}

// Joins without resolving, so the file need not exist yet, as with a trace still to be made:
// "t.log" in /home/x gives /home/x/t.log.
bool absolute(const char *path, char *out, size_t size) {
    if (path[0] == '/')
        return snprintf(out, size, "%s", path) < static_cast<int>(size);
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) != nullptr &&
           snprintf(out, size, "%s/%s", cwd, path) < static_cast<int>(size);
}

// An emulator is told each setting, the preload first, for the program it runs.
int passedSettings(char settings[][ARGUMENT_SIZE], char **argv) {
    const char *names[ENVIRONMENT_PASSED_MAX] = {"LD_PRELOAD"};
    for (int i = 1; i < ENVIRONMENT_PASSED_MAX; ++i)
        names[i] = PRELOAD_SETTINGS[i - 1];
    // argc counts words and passed counts strings: three settings found give argc 6 and passed 3.
    // The words point into the caller's array, which has to last until the exec.
    int argc = 0;
    int passed = 0;
    for (const char *name : names) {
        const char *value = getenv(name);
        if (value == nullptr)
            continue;
        snprintf(settings[passed], ARGUMENT_SIZE, "%s=%s", name, value);
        argv[argc++] = const_cast<char *>("-E");
        argv[argc++] = settings[passed++];
    }
    return argc;
}

// With I2C_SIM_EMULATOR (a qemu-user command), the program runs under it, the settings passed in.
[[noreturn]] void execute(char **program) {
    const char *emulator = getenv(SETTING_EMULATOR);
    if (emulator == nullptr || *emulator == '\0') {
        execvp(program[0], program);
        perror(program[0]);
        // _exit, because exit would flush the stdio buffers copied from the launcher at the fork
        // and run its exit handlers here.
        _exit(EXEC_FAILED_STATUS);
    }
    char words[PATH_MAX];
    snprintf(words, sizeof words, "%s", emulator);
    char settings[ENVIRONMENT_PASSED_MAX][ARGUMENT_SIZE];
    // Two words for each setting, "-E" and NAME=value, and one place for the closing null, which
    // the last loop below leaves free.
    char *argv[EMULATOR_WORDS_MAX + 2 * ENVIRONMENT_PASSED_MAX + 1 + PROGRAM_WORDS_MAX];
    int argc = 0;
    // strtok cuts the text in place, hence the copy of the environment's string. Only spaces
    // separate words; quotes have no meaning here.
    for (char *word = strtok(words, " "); word && argc < EMULATOR_WORDS_MAX;
         word = strtok(nullptr, " "))
        argv[argc++] = word;
    argc += passedSettings(settings, argv + argc);
    // Only after passedSettings has copied the value: the library is meant for the emulated
    // program, not for the emulator's own process.
    unsetenv("LD_PRELOAD");
    for (char **word = program; *word && argc < static_cast<int>(sizeof argv / sizeof *argv) - 1;
         ++word)
        argv[argc++] = *word;
    argv[argc] = nullptr;
    execvp(argv[0], argv);
    perror(argv[0]);
    _exit(EXEC_FAILED_STATUS);
}

} // namespace

bool findLibrary(char *out, size_t size) {
    const char *named = getenv(SETTING_LIBRARY);
    // A library named by the environment is final: when it is not there, the other places are not
    // tried.
    if (named != nullptr && *named != '\0')
        return snprintf(out, size, "%s", named) < static_cast<int>(size) && exists(out);
    char self[PATH_MAX];
    // readlink adds no null, so one byte is kept for it.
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

bool passSettings(const Options &options) {
    char path[PATH_MAX];
    if (options.scenario != nullptr) {
        // Read by the program as a stream, so a pipe or <(...) serves as well as a file.
        if (!exists(options.scenario) || !absolute(options.scenario, path, sizeof path)) {
            int error = errno;
            fprintf(stderr, "i2c-sim: %s: %s\n", options.scenario, strerror(error));
            return false;
        }
        setenv(SETTING_SCENARIO, path, 1);
    }
    if (options.trace != nullptr && absolute(options.trace, path, sizeof path))
        setenv(SETTING_TRACE, path, 1);
    if (options.record != nullptr && absolute(options.record, path, sizeof path))
        setenv(SETTING_RECORD, path, 1);
    // Set on every run, so an inherited value never decides the clock. The three settings above
    // keep an inherited value when their option is absent.
    setenv(SETTING_TIME, options.virtualTime ? SETTING_TIME_VIRTUAL : SETTING_TIME_REAL, 1);
    return true;
}

void preloadLibrary(const char *library) {
    const char *preload = getenv("LD_PRELOAD");
    char preloads[2 * PATH_MAX];
    // The colon comes only before a non-empty list: "b.so" becomes "library:b.so".
    snprintf(preloads, sizeof preloads, "%s%s%s", library, preload && *preload ? ":" : "",
             preload ? preload : "");
    setenv("LD_PRELOAD", preloads, 1);
}

pid_t startProgram(char **program, const Forwarding &forwarding) {
    // Taken before the fork, so that childSignals can compare it with getppid() and notice a
    // launcher that has already died.
    pid_t launcher = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        perror("i2c-sim: fork");
        return -1;
    }
    if (pid == 0) {
        // The signals are still blocked from forwardSignals, and a mask survives exec, so handlers
        // and mask are restored before the program starts.
        childSignals(forwarding, launcher);
        execute(program);
    }
    return pid;
}
