// The HTU21D: one-byte commands, measurements that take time, 3-byte results with a CRC.
#include "clock.h"
#include "devices.h"

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

namespace {

constexpr unsigned char TRIGGER_TEMPERATURE_HOLD = 0xE3;
constexpr unsigned char TRIGGER_HUMIDITY_HOLD = 0xE5;
constexpr unsigned char TRIGGER_TEMPERATURE = 0xF3;
constexpr unsigned char TRIGGER_HUMIDITY = 0xF5;
constexpr unsigned char WRITE_USER_REGISTER = 0xE6;
constexpr unsigned char READ_USER_REGISTER = 0xE7;
constexpr unsigned char SOFT_RESET = 0xFE;

constexpr unsigned char USER_REGISTER_DEFAULT = 0x02;
// Bits 7, 2, 1 and 0; a write leaves the other bits of the register as they were.
constexpr unsigned char USER_REGISTER_WRITABLE = 0x87; // resolution, heater, OTP reload
constexpr int64_t RESET_US = 15000;
constexpr unsigned HUMIDITY_TYPE_BIT = 0x02;

enum class Pending { Nothing, Measurement, UserRegister };

struct Measurement {
    bool humidity;
    bool hold;
    // A point on clockNow's scale, not a duration.
    int64_t done;
};

// What the next read will answer with. There is one slot, so a new trigger or register command
// replaces a result not yet read.
Pending pending = Pending::Nothing;
Measurement measurement = {};
unsigned char userRegister = USER_REGISTER_DEFAULT;
int64_t busyUntil = 0;

// Maximum conversion times by the resolution bits (7, 0) of the user register.
int64_t measurementUs(bool humidity) {
    static constexpr int64_t HUMIDITY_US[] = {16000, 3000, 5000, 8000};
    static constexpr int64_t TEMPERATURE_US[] = {50000, 13000, 25000, 7000};
    // Bit 7 moves down to bit 1 and bit 0 stays, giving an index of 0 to 3. The default 0x02 gives
    // 0, so 50000 us for a temperature; 0x81 gives 3, so 7000 us.
    unsigned resolution = ((userRegister >> 6) & 2u) | (userRegister & 1u);
    return humidity ? HUMIDITY_US[resolution] : TEMPERATURE_US[resolution];
}

unsigned char crc8(const unsigned char *bytes, size_t count) {
    unsigned crc = 0;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        // Bits shifted above bit 7 are left in place: only bit 7 is tested, and the final cast
        // drops the rest.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80) ? ((crc << 1) ^ 0x31) : (crc << 1);
    }
    return static_cast<unsigned char>(crc);
}

// The code nearest to the value, in steps of 4: the two low bits carry the status.
unsigned codeFor(double value, double offset, double span) {
    // 25 degrees with the temperature constants gives 71.85 * 65536 / 175.72 = 26796.96, which
    // rounds to the step 26796 (0x68AC).
    double code = round((value - offset) * 65536.0 / span / 4.0) * 4.0;
    // Written as a negation so that NaN also becomes 0; converting NaN to unsigned would be
    // undefined.
    if (!(code >= 0.0))
        code = 0.0;
    // 65532 is the largest multiple of 4 that fits the two result bytes.
    if (code > 65532.0)
        code = 65532.0;
    return static_cast<unsigned>(code);
}

unsigned resultCode(const Exchange &exchange) {
    // A code from the scenario goes out as given, its low bits included, and wrongType does not
    // touch it. A negative code means none was set.
    if (exchange.code >= 0)
        return static_cast<unsigned>(exchange.code);
    unsigned code = 0;
    if (measurement.humidity) {
        double humidity = exchange.hasHumidity ? exchange.humidity : roomHumidity();
        code = codeFor(humidity, -6.0, 125.0) | HUMIDITY_TYPE_BIT;
    } else {
        double temperature = exchange.hasTemperature ? exchange.temperature : roomTemperature();
        code = codeFor(temperature, -46.85, 175.72);
    }
    // Flipping the type bit makes a temperature pass for a humidity, and the reverse.
    return exchange.wrongType ? code ^ HUMIDITY_TYPE_BIT : code;
}

void startMeasurement(bool humidity, bool hold) {
    pending = Pending::Measurement;
    // The end time is fixed at the trigger from the resolution then in force; a second trigger
    // starts the wait again.
    measurement = {humidity, hold, clockNow() + measurementUs(humidity)};
}

} // namespace

long htu21dWrite(const unsigned char *bytes, size_t count, const Exchange &) {
    // During a reset even the bare address is refused, so this check comes before the one for an
    // empty write.
    if (clockNow() < busyUntil)
        return -EREMOTEIO;
    if (count == 0)
        return 0;
    switch (bytes[0]) {
    case TRIGGER_TEMPERATURE_HOLD:
    case TRIGGER_HUMIDITY_HOLD:
    case TRIGGER_TEMPERATURE:
    case TRIGGER_HUMIDITY:
        startMeasurement(bytes[0] == TRIGGER_HUMIDITY_HOLD || bytes[0] == TRIGGER_HUMIDITY,
                         bytes[0] == TRIGGER_TEMPERATURE_HOLD || bytes[0] == TRIGGER_HUMIDITY_HOLD);
        break;
    case READ_USER_REGISTER:
        pending = Pending::UserRegister;
        break;
    case WRITE_USER_REGISTER:
        // A register write without its value is refused before anything changes.
        if (count < 2)
            return -EREMOTEIO;
        // With the register at 0x02, writing 0xFF gives 0x87: the bits outside the mask stay
        // clear.
        userRegister = static_cast<unsigned char>((userRegister & ~USER_REGISTER_WRITABLE) |
                                                  (bytes[1] & USER_REGISTER_WRITABLE));
        pending = Pending::Nothing;
        break;
    case SOFT_RESET:
        userRegister = USER_REGISTER_DEFAULT;
        pending = Pending::Nothing;
        busyUntil = clockNow() + RESET_US;
        break;
    default:
        return -EREMOTEIO;
    }
    return static_cast<long>(count);
}

long htu21dRead(unsigned char *buffer, size_t count, const Exchange &exchange) {
    if (clockNow() < busyUntil || pending == Pending::Nothing)
        return -EREMOTEIO;
    // Bytes asked for beyond the reply read as 0xFF, like a bus that nobody pulls low.
    memset(buffer, 0xFF, count);
    if (pending == Pending::UserRegister) {
        if (count > 0)
            buffer[0] = userRegister;
        pending = Pending::Nothing;
        return static_cast<long>(count);
    }
    if (clockNow() < measurement.done) {
        // The NACK leaves the measurement pending, so the program can poll until it is done.
        if (!measurement.hold)
            return -EREMOTEIO;
        // Hold master: the sensor stretches the clock until it is done.
        clockWait(measurement.done - clockNow());
    }
    unsigned code = resultCode(exchange);
    unsigned char result[3] = {static_cast<unsigned char>(code >> 8),
                               static_cast<unsigned char>(code & 0xFF), 0};
    // The checksum covers both code bytes, status bits included, so it must come after any
    // wrongType change.
    result[2] = crc8(result, 2);
    if (exchange.badChecksum)
        result[2] ^= 0x5A;
    // A read of fewer than 3 bytes gets the first ones, and the measurement is spent all the same.
    memcpy(buffer, result, count < sizeof result ? count : sizeof result);
    pending = Pending::Nothing;
    return static_cast<long>(count);
}
