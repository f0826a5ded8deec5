#include "htu21d.h"

#include "build_settings.h"
#include "htu21d_result.h"

#include <errno.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/i2c-dev.h>

namespace htu21d {

namespace {

constexpr int ADDRESS = HTU21D_ADDRESS;
// No hold master: clock stretching is what some boards' controllers handle badly.
constexpr unsigned char TRIGGER_HUMIDITY = 0xF5;
constexpr unsigned char TRIGGER_TEMPERATURE = 0xF3;
// The longest conversions at the power-on resolution (RH 12 bit, T 14 bit).
constexpr useconds_t HUMIDITY_WAIT_US = 16000;
constexpr useconds_t TEMPERATURE_WAIT_US = 50000;
constexpr useconds_t RETRY_WAIT_US = 2000;
constexpr int READ_ATTEMPTS = 5;

// The sensor NACKs its result until the conversion is done.
bool stillMeasuring(int error) {
    return error == EREMOTEIO || error == ENXIO || error == EAGAIN;
}

int measure(int bus, unsigned char command, useconds_t wait, Quantity quantity, double *value) {
    if (ioctl(bus, I2C_SLAVE, ADDRESS) < 0) {
        perror("ioctl");
        return -1;
    }
    if (write(bus, &command, 1) < 0) {
        perror("write");
        return -1;
    }
    usleep(wait);

    unsigned char result[RESULT_SIZE];
    ssize_t got = read(bus, result, sizeof result);
    for (int attempt = 1; got < 0 && stillMeasuring(errno) && attempt < READ_ATTEMPTS; ++attempt) {
        usleep(RETRY_WAIT_US);
        got = read(bus, result, sizeof result);
    }
    if (got < 0) {
        perror("read");
        return -1;
    }
    return readingFromResult(result, static_cast<size_t>(got), quantity, value);
}

} // namespace

int getHumidity(int bus, double *humidity) {
    return measure(bus, TRIGGER_HUMIDITY, HUMIDITY_WAIT_US, Quantity::Humidity, humidity);
}

int getTemperature(int bus, double *temperature) {
    return measure(bus, TRIGGER_TEMPERATURE, TEMPERATURE_WAIT_US, Quantity::Temperature,
                   temperature);
}

} // namespace htu21d
