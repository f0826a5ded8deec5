// The HTU21D in no-hold mode: a trigger, a conversion that takes time, a 3-byte result with a CRC.
#include "devices/models.h"
#include "run/clock.h"
#include "run/shared_state.h"

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

namespace {

// Only the commands the programs send: hold mode, the user register and soft reset are NACKed,
// so that a driver relying on them fails here as it would not be tested.
constexpr unsigned char TRIGGER_TEMPERATURE = 0xF3;
constexpr unsigned char TRIGGER_HUMIDITY = 0xF5;

// The longest conversions at the power-on resolution (RH 12 bit, T 14 bit).
constexpr int64_t HUMIDITY_US = 16000;
constexpr int64_t TEMPERATURE_US = 50000;
constexpr unsigned HUMIDITY_TYPE_BIT = 0x02;

unsigned char crc8(const unsigned char *bytes, size_t count) {
    unsigned crc = 0;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80) ? ((crc << 1) ^ 0x31) : (crc << 1);
    }
    return static_cast<unsigned char>(crc);
}

// The code nearest to the value, in steps of 4: the two low bits carry the status.
unsigned codeFor(double value, double offset, double span) {
    double code = round((value - offset) * 65536.0 / span / 4.0) * 4.0;
    if (!(code >= 0.0))
        code = 0.0;
    if (code > 65532.0)
        code = 65532.0;
    return static_cast<unsigned>(code);
}

unsigned resultCode(const HtuState &measurement, const Exchange &exchange) {
    if (exchange.code)
        return *exchange.code;
    unsigned code = 0;
    if (measurement.humidity) {
        double humidity = exchange.humidity ? *exchange.humidity : roomHumidity();
        code = codeFor(humidity, -6.0, 125.0) | HUMIDITY_TYPE_BIT;
    } else {
        double temperature = exchange.temperature ? *exchange.temperature : roomTemperature();
        code = codeFor(temperature, -46.85, 175.72);
    }
    return exchange.wrongType ? code ^ HUMIDITY_TYPE_BIT : code;
}

} // namespace

long htu21dWrite(const unsigned char *bytes, size_t count, const Exchange &) {
    // Its address alone, as a bus scan sends it, is acknowledged and starts nothing.
    if (count == 0)
        return 0;
    if (count != 1 || (bytes[0] != TRIGGER_TEMPERATURE && bytes[0] != TRIGGER_HUMIDITY))
        return -EREMOTEIO;
    bool humidity = bytes[0] == TRIGGER_HUMIDITY;
    sharedState().htu = {true, humidity, clockNow() + (humidity ? HUMIDITY_US : TEMPERATURE_US)};
    return 1;
}

// No hold master: every read is NACKed until the conversion is done.
long htu21dRead(unsigned char *buffer, size_t count, const Exchange &exchange) {
    HtuState &measurement = sharedState().htu;
    if (!measurement.pending || clockNow() < measurement.done)
        return -EREMOTEIO;
    memset(buffer, 0xFF, count);
    unsigned code = resultCode(measurement, exchange);
    unsigned char result[3] = {static_cast<unsigned char>(code >> 8),
                               static_cast<unsigned char>(code & 0xFF), 0};
    result[2] = crc8(result, 2);
    if (exchange.badChecksum)
        result[2] ^= 0x5A;
    memcpy(buffer, result, count < sizeof result ? count : sizeof result);
    measurement.pending = false;
    return static_cast<long>(count);
}
