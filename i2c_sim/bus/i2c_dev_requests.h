// The i2c-dev requests beyond address selection, as the kernel serves them for a plain I2C
// adapter: its functionality, combined transfers, and SMBus emulated over I2C messages.
#pragma once

#include "bus/descriptors.h"

// Each returns the request's result, or -errno.
long i2cdevFuncs(unsigned long argument);
long i2cdevPec(BusFd *bus, unsigned long argument);
long i2cdevRdwr(const BusFd &bus, unsigned long argument);
long i2cdevSmbus(const BusFd &bus, unsigned long argument);
