// The HTU21D temperature and humidity sensor on an open I2C bus descriptor.
#pragma once

namespace htu21d {

// Each takes one measurement: 0 with the value stored, or -1 after printing one diagnostic line.
// Humidity is in %RH (0 to 100), temperature in degrees Celsius.
int getHumidity(int bus, double *humidity);
int getTemperature(int bus, double *temperature);

} // namespace htu21d
