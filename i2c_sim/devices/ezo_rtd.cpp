// The EZO RTD circuit: text commands, a processing delay, then a status byte and the reading.
#include "devices/models.h"
#include "run/clock.h"
#include "run/shared_state.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr unsigned char STATUS_SUCCESS = 1;
constexpr unsigned char STATUS_SYNTAX_ERROR = 2;
constexpr unsigned char STATUS_PROCESSING = 254;
constexpr unsigned char STATUS_NO_DATA = 255;
constexpr int64_t READING_DELAY_US = 600000;

// Kept in the run's state as a number: Nothing is the power-on zero.
enum Pending { NOTHING = 0, READING, SYNTAX_ERROR };

bool isReadCommand(const unsigned char *bytes, size_t count) {
    // A terminating NUL, as some hosts send, is not part of the command.
    while (count > 0 && bytes[count - 1] == '\0')
        --count;
    return count == 1 && (bytes[0] == 'R' || bytes[0] == 'r');
}

} // namespace

long ezoWrite(const unsigned char *bytes, size_t count, const Exchange &) {
    if (count == 0)
        return 0;
    EzoState &ezo = sharedState().ezo;
    ezo.pending = isReadCommand(bytes, count) ? READING : SYNTAX_ERROR;
    ezo.commandTime = clockNow();
    return static_cast<long>(count);
}

long ezoRead(unsigned char *buffer, size_t count, const Exchange &exchange) {
    memset(buffer, 0, count);
    if (count == 0)
        return 0;
    EzoState &ezo = sharedState().ezo;
    unsigned char status = STATUS_NO_DATA;
    if (ezo.pending == SYNTAX_ERROR)
        status = STATUS_SYNTAX_ERROR;
    else if (ezo.pending == READING)
        status =
            clockNow() - ezo.commandTime < READING_DELAY_US ? STATUS_PROCESSING : STATUS_SUCCESS;
    if (status != STATUS_PROCESSING)
        ezo.pending = NOTHING;
    if (exchange.status)
        status = *exchange.status;
    buffer[0] = status;
    if (status != STATUS_SUCCESS)
        return static_cast<long>(count);

    char text[SCENARIO_TEXT_MAX];
    size_t length = 0;
    if (exchange.text) {
        length = exchange.text->length;
        memcpy(text, exchange.text->bytes, length);
    } else {
        length = static_cast<size_t>(snprintf(text, sizeof text, "%.3f", roomTemperature()));
    }
    if (length > count - 1)
        length = count - 1;
    memcpy(buffer + 1, text, length);
    return static_cast<long>(count);
}
