// The simulated bus node: the descriptors handed out and the transfers made on them.
#pragma once

#include "scenario/scenario.h"

#include <stddef.h>
#include <sys/types.h>

// The EZO RTD and the HTU21D each sit on the node their program opens: one bus, or two.
struct BusSettings {
    const char *ezoNode;    // the path that stands for the EZO RTD's bus
    const char *htuNode;    // the HTU21D's, which may be the same
    const char *ezoBacking; // a real file behind each node's descriptors, where locks are taken
    const char *htuBacking;
    bool record; // the calls go to the real node and are traced, for a scenario made from them
};

void busStart(const BusSettings &settings, const Scenario &scenario);
bool busIsNode(const char *path);
bool busOwns(int fd);

// Each returns the call's result, with *error set when it is negative.
int busOpen(const char *path, int flags, int *error);
int busIoctl(int fd, unsigned long request, unsigned long argument, int *error);
ssize_t busWrite(int fd, const void *bytes, size_t count, int *error);
ssize_t busRead(int fd, void *buffer, size_t count, int *error);
int busClose(int fd, int *error);
int busFlock(int fd, int operation, int *error);
