// The exchanges of a run and the transfers made in them: the scenario's faults over the device
// models' answers.
#pragma once

#include "bus/descriptors.h"
#include "scenario/scenario.h"

#include <stddef.h>

void transferStart(const Scenario &scenario);
// An exchange begins at each address selection; past the scenario's end the run ends here.
void exchangeBegin(int address);
const Exchange &exchangeCurrent();
// Each returns the count moved, or -errno.
long transferWrite(const BusFd &bus, unsigned char *bytes, size_t count);
long transferRead(const BusFd &bus, unsigned char *buffer, size_t count);
