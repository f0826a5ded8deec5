#include "htu21d.h"

#include <errno.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/i2c-dev.h>

#ifndef HTU21D_ADDRESS
#define HTU21D_ADDRESS 0x40
#endif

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
constexpr size_t RESULT_SIZE = 3;
constexpr unsigned STATUS_BITS = 0x0003;
constexpr unsigned HUMIDITY_BIT = 0x0002;
constexpr unsigned CRC_POLYNOMIAL = 0x31; // x^8 + x^5 + x^4 + 1

struct Measurement {
    unsigned char command;
    useconds_t wait;
    bool humidity;
    const char *wrongType; // the line for a result of the other kind
};

constexpr Measurement HUMIDITY = {TRIGGER_HUMIDITY, HUMIDITY_WAIT_US, true,
                                  "ERROR: HTU21D reply is not a humidity measurement\n"};
constexpr Measurement TEMPERATURE = {TRIGGER_TEMPERATURE, TEMPERATURE_WAIT_US, false,
                                     "ERROR: HTU21D reply is not a temperature measurement\n"};

unsigned char crc8(const unsigned char *bytes, size_t count) {
    unsigned crc = 0;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80) ? (crc << 1) ^ CRC_POLYNOMIAL : crc << 1;
    }
    return static_cast<unsigned char>(crc);
}

// The sensor NACKs its result until the conversion is done.
bool stillMeasuring(int error) {
    return error == EREMOTEIO || error == ENXIO || error == EAGAIN;
}

// Triggers one measurement and reads it: 0 with the code, status bits cleared, in *code.
int measure(int bus, const Measurement &measurement, unsigned *code) {
    if (ioctl(bus, I2C_SLAVE, ADDRESS) < 0) {
        perror("ioctl");
        return -1;
    }
    if (write(bus, &measurement.command, 1) < 0) {
        perror("write");
        return -1;
    }
    usleep(measurement.wait);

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
    if (got != static_cast<ssize_t>(RESULT_SIZE)) {
        fprintf(stderr, "ERROR: HTU21D reply has %zd of %zu bytes\n", got, RESULT_SIZE);
        return -1;
    }
    if (crc8(result, 2) != result[2]) {
        fputs("ERROR: HTU21D reply failed its checksum\n", stderr);
        return -1;
    }
    unsigned raw = static_cast<unsigned>(result[0]) << 8 | result[1];
    if (((raw & HUMIDITY_BIT) != 0) != measurement.humidity) {
        fputs(measurement.wrongType, stderr);
        return -1;
    }
    *code = raw & ~STATUS_BITS;
    return 0;
}

} // namespace

int getHumidity(int bus, double *humidity) {
    unsigned code = 0;
    if (measure(bus, HUMIDITY, &code) < 0)
        return -1;
    double value = -6.0 + 125.0 * code / 65536.0;
    // The formula spans -6 to 119; only 0 to 100 %RH is physical.
    *humidity = value < 0.0 ? 0.0 : value > 100.0 ? 100.0 : value;
    return 0;
}

int getTemperature(int bus, double *temperature) {
    unsigned code = 0;
    if (measure(bus, TEMPERATURE, &code) < 0)
        return -1;
    *temperature = -46.85 + 175.72 * code / 65536.0;
    return 0;
}
