/*
 * Turns the raw bytes of one sensor reply into a physical value or refuses them. Length, checksum
 * and kind of measurement are checked in that order, and a temperature must also fall in range. A
 * refusal prints its line to stderr and leaves *value as it was.
 */
#include "htu21d_result.h"

#include <stdio.h>

namespace htu21d {

namespace {

constexpr unsigned STATUS_BITS = 0x0003;
constexpr unsigned HUMIDITY_BIT = 0x0002;
constexpr unsigned CRC_POLYNOMIAL = 0x31; // x^8 + x^5 + x^4 + 1
constexpr double TEMPERATURE_MIN = -40.0; // the sensor's rated range, degrees Celsius
constexpr double TEMPERATURE_MAX = 125.0;

// Starts from 0, so two zero bytes give checksum 0 and the frame 00 00 00 passes; only the later
// checks stop it.
unsigned char crc8(const unsigned char *bytes, size_t count) {
    unsigned crc = 0;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80) ? (crc << 1) ^ CRC_POLYNOMIAL : crc << 1;
    }
    // Bits shifted past bit 7 never come back down, so one mask at the end is enough.
    return static_cast<unsigned char>(crc & 0xFF);
}

double humidityFromCode(unsigned code) {
    double value = -6.0 + 125.0 * code / 65536.0;
    // The formula spans -6 to 119; only 0 to 100 %RH is physical.
    return value < 0.0 ? 0.0 : value > 100.0 ? 100.0 : value;
}

double temperatureFromCode(unsigned code) {
    return -46.85 + 175.72 * code / 65536.0;
}

} // namespace

int readingFromResult(const unsigned char *result, size_t received, Quantity quantity,
                      double *value) {
    if (received != RESULT_SIZE) {
        fprintf(stderr, "ERROR: HTU21D reply has %zu of %zu bytes\n", received, RESULT_SIZE);
        return -1;
    }
    if (crc8(result, 2) != result[2]) {
        fputs("ERROR: HTU21D reply failed its checksum\n", stderr);
        return -1;
    }
    unsigned code = static_cast<unsigned>(result[0]) << 8 | result[1];
    bool humidity = quantity == Quantity::Humidity;
    if (((code & HUMIDITY_BIT) != 0) != humidity) {
        fputs(humidity ? "ERROR: HTU21D reply is not a humidity measurement\n"
                       : "ERROR: HTU21D reply is not a temperature measurement\n",
              stderr);
        return -1;
    }
    // The status bits are no part of the measurement. Bytes 68 3A have bit 1 set, so humidity;
    // cleared, 0x6838 is 26680, which gives about 44.9 %RH.
    code &= ~STATUS_BITS;
    if (humidity) {
        *value = humidityFromCode(code);
        return 0;
    }
    // Outside what the sensor measures, a frame is a fault, such as a bus held low (00 00 00).
    double temperature = temperatureFromCode(code);
    if (temperature < TEMPERATURE_MIN || temperature > TEMPERATURE_MAX) {
        fprintf(stderr, "ERROR: HTU21D temperature out of range: %.2f\n", temperature);
        return -1;
    }
    *value = temperature;
    return 0;
}

} // namespace htu21d
