// The EZO RTD temperature circuit on an open I2C bus descriptor.
#pragma once

namespace ezo_rtd {

// Takes one reading: 0 with *temperature set, or -1 after printing one diagnostic line.
int getTemperature(int bus, double *temperature);

} // namespace ezo_rtd
