// i2c-sim's options: the run's settings before "--" (or a scenario and "--"), then the program.
#include "launcher/options.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int USAGE_STATUS = 2;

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

const struct option LONG_OPTIONS[] = {
    {"virtual-time", no_argument, nullptr, 'v'}, {"trace", required_argument, nullptr, 't'},
    {"record", required_argument, nullptr, 'r'}, {"convert", required_argument, nullptr, 'c'},
    {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0}};

// What follows the options: "--" taken by getopt, or a scenario and then "--"; the program.
Options withProgram(Options options, int argc, char **argv) {
    bool dashesTaken = optind > 1 && strcmp(argv[optind - 1], "--") == 0;
    if (!dashesTaken) {
        if (optind + 1 >= argc || strcmp(argv[optind + 1], "--") != 0)
            return {Action::Usage, nullptr, nullptr, nullptr, nullptr, false, nullptr};
        options.scenario = argv[optind];
        optind += 2;
    }
    // A recording is of the real bus, as it answers: no scenario, no virtual clock; it is the
    // trace.
    if (optind >= argc ||
        (options.record != nullptr &&
         (options.scenario != nullptr || options.virtualTime || options.trace != nullptr)))
        options.action = Action::Usage;
    options.program = argv + optind;
    return options;
}

} // namespace

// --help and --convert end the options where they stand; --convert takes nothing after it.
Options readOptions(int argc, char **argv) {
    Options options = {Action::Run, nullptr, nullptr, nullptr, nullptr, false, nullptr};
    // "+": the options end at the scenario or at "--", whatever the program's own look like.
    for (int option; (option = getopt_long(argc, argv, "+", LONG_OPTIONS, nullptr)) != -1;) {
        if (option == 'v') {
            options.virtualTime = true;
        } else if (option == 't') {
            options.trace = optarg;
        } else if (option == 'r') {
            options.record = optarg;
        } else if (option == 'c') {
            options.recording = optarg;
            options.action = optind == argc ? Action::Convert : Action::Usage;
            return options;
        } else {
            options.action = option == 'h' ? Action::Help : Action::Usage;
            return options;
        }
    }
    return withProgram(options, argc, argv);
}

int usageStatus() {
    fputs(USAGE, stderr);
    return USAGE_STATUS;
}

int helpStatus() {
    if (fputs(USAGE, stdout) == EOF || fputs(HELP, stdout) == EOF || fflush(stdout) != 0) {
        perror("i2c-sim: standard output");
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
