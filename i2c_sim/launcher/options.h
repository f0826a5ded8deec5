// i2c-sim's command line, read into what the run is to be.
#pragma once

enum class Action { Run, Convert, Help, Usage };

struct Options {
    Action action;
    const char *scenario;  // null: the device models alone
    const char *trace;     // null: no trace
    const char *record;    // null: the simulated bus; else the real one, recorded here
    const char *recording; // --convert's
    bool virtualTime;
    char **program; // the program and its arguments, null-ended
};

Options readOptions(int argc, char **argv);
// The usage line on standard error, with the usage status.
int usageStatus();
// The usage and the help on standard output: 0, or 1 when they cannot be written.
int helpStatus();
