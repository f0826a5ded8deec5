// The program started under the preload library: the library found, the run's settings put in
// the environment the program inherits, and the program run (under an emulator if one is
// named).
#pragma once

#include "launcher/options.h"
#include "launcher/signals.h"

#include <stddef.h>
#include <sys/types.h>

// The preload library: named by the environment, beside this program, or where it installs.
bool findLibrary(char *out, size_t size);
// The options' settings, for the preload layer. False, with the error told, when the scenario
// is not there.
bool passSettings(const Options &options);
// Puts the library before any other preload.
void preloadLibrary(const char *library);
// Forks and runs the program; -1, with the error told, when it cannot fork.
pid_t startProgram(char **program, const Forwarding &forwarding);
