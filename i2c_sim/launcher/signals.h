// The launcher's signals: each that would end it passed on to the program, and the program's
// end passed back as the launcher's own.
#pragma once

#include <signal.h>
#include <sys/types.h>

// The signals passed on, and the mask the launcher was started with.
struct Forwarding {
    sigset_t signals;
    sigset_t mask;
};

// Takes over the signals that are forwarded, blocked until the program's pid is known, so that
// none is lost in between.
void forwardSignals(Forwarding *forwarding);
// Between fork and exec: the program starts with the signals as the launcher found them, and
// dies with the launcher, even of SIGKILL.
void childSignals(const Forwarding &forwarding, pid_t launcher);
// Forwards to pid until it has ended; returns its wait status.
int waitForProgram(pid_t pid, const Forwarding &forwarding);
// The launcher's parent sees the program's end: its status, or its death by the same signal.
int passOn(int waitStatus);
