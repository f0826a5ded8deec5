// What the bus keeps between calls: the devices' state, the exchange count and the clock. One
// run of the launcher shares it among all its processes through a file in the run directory;
// without that file each process has its own.
#pragma once

#include <stdint.h>

// All zeros is the state at power-on, so that a new, empty file is a fresh bus.
struct EzoState {
    int pending; // what the last command asked (see devices/ezo_rtd.cpp)
    int64_t commandTime;
};

struct HtuState {
    bool pending;
    bool humidity;
    int64_t done;
};

struct RunState {
    int64_t clockStart; // the first process's monotonic clock in microseconds; 0 until set
    int64_t virtualNow; // microseconds on the virtual clock
    long exchangesStarted;
    EzoState ezo;
    HtuState htu;
};

// The file, in the run directory, that makes one bus of a run's processes.
constexpr const char *SHARED_STATE_FILE = "bus-state";

// Maps the run's state file when the run directory has one.
void sharedStateStart(const char *runDir);
RunState &sharedState();
// Around every call that reads or changes the state, so that each is whole on a shared bus.
void sharedStateLock();
void sharedStateUnlock();
