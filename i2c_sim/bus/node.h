// The simulated bus node: the calls the preload layer hands down for its descriptors.
#pragma once

#include "bus/descriptors.h"
#include "scenario/scenario.h"

#include <stddef.h>
#include <sys/types.h>

// The EZO RTD and the HTU21D each sit on the node their program opens: one bus, or two.
struct NodeSettings {
    const char *ezoNode; // the path that stands for the EZO RTD's bus
    const char *htuNode; // the HTU21D's, which may be the same
    // The file behind each node's descriptors: where locks are taken on the simulated bus, the
    // board's own node (as I2C_SIM_MAP puts it) when recording.
    const char *ezoBacking;
    const char *htuBacking;
    bool record; // the calls go to the real node and are traced, for a scenario made from them
};

void nodeStart(const NodeSettings &settings, const Scenario &scenario);
bool isNodePath(const char *path);
// The node's own descriptor, or null for any other: looked up once a call, then passed down.
BusFd *nodeDescriptor(int fd);

// Each returns the call's result, with *error set when it is negative.
int nodeOpen(const char *path, int flags, int *error);
int nodeIoctl(BusFd *bus, unsigned long request, unsigned long argument, int *error);
ssize_t nodeWrite(const BusFd &bus, const void *bytes, size_t count, int *error);
ssize_t nodeRead(const BusFd &bus, void *buffer, size_t count, int *error);
int nodeClose(BusFd *bus, int *error);
int nodeFlock(const BusFd &bus, int operation, int *error);
