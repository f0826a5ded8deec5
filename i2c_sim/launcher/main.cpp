// i2c-sim: runs a program on the simulated I2C bus. The options read, the run directory made,
// the program started under the preload library with the launcher's signals passed on to it,
// and its end passed back.
#include "launcher/convert_recording.h"
#include "launcher/options.h"
#include "launcher/program.h"
#include "launcher/run_directory.h"
#include "launcher/signals.h"
#include "run/settings.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

constexpr int SCENARIO_FAULT_STATUS = 125;

} // namespace

int main(int argc, char **argv) {
    Options options = readOptions(argc, argv);
    if (options.action == Action::Usage)
        return usageStatus();
    if (options.action == Action::Help)
        return helpStatus();
    if (options.action == Action::Convert)
        return convertStatus(options.recording);

    char library[PATH_MAX];
    if (!findLibrary(library, sizeof library)) {
        fprintf(stderr, "i2c-sim: cannot find libi2c-sim.so (set %s)\n", SETTING_LIBRARY);
        return EXIT_FAILURE;
    }
    if (!passSettings(options))
        return SCENARIO_FAULT_STATUS;
    // The run's own directory holds the files behind the bus descriptors.
    char dir[PATH_MAX];
    if (!makeRunDirectory(dir, sizeof dir))
        return EXIT_FAILURE;
    if (!makeStateFile(getenv(SETTING_DIR))) {
        perror("i2c-sim: bus state");
        removeRunDirectory(dir);
        return EXIT_FAILURE;
    }
    preloadLibrary(library);

    Forwarding forwarding;
    forwardSignals(&forwarding);
    pid_t pid = startProgram(options.program, forwarding);
    if (pid < 0) {
        removeRunDirectory(dir);
        return EXIT_FAILURE;
    }
    int waitStatus = waitForProgram(pid, forwarding);
    removeRunDirectory(dir);
    return passOn(waitStatus);
}
