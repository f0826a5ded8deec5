// The EZO RTD circuit: text commands, a processing delay, then a status byte and the reading.
#include "devices/models.h"
#include "run/clock.h"
#include "run/shared_state.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr unsigned char STATUS_SUCCESS = 1;
constexpr unsigned char STATUS_SYNTAX_ERROR = 2;
constexpr unsigned char STATUS_PROCESSING = 254;
constexpr unsigned char STATUS_NO_DATA = 255;
constexpr int64_t READING_DELAY_US = 600000;
constexpr int64_t SCALE_DELAY_US = 300000;
// The circuit here is kept at Celsius, as it leaves the factory: the room is in °C.
constexpr char SCALE_ANSWER[] = "?S,c";

// Kept in the run's state as a number: Nothing is the power-on zero.
enum Pending { NOTHING = 0, READING, SYNTAX_ERROR, SCALE_QUERY, SCALE_CELSIUS };

bool isCommand(const unsigned char *bytes, size_t count, const char *command) {
    // A terminating NUL, as some hosts send, is not part of the command.
    while (count > 0 && bytes[count - 1] == '\0')
        --count;
    if (count != strlen(command))
        return false;
    for (size_t at = 0; at < count; ++at)
        if (tolower(bytes[at]) != tolower(static_cast<unsigned char>(command[at])))
            return false;
    return true;
}

Pending commandOf(const unsigned char *bytes, size_t count) {
    if (isCommand(bytes, count, "R"))
        return READING;
    if (isCommand(bytes, count, "S,?"))
        return SCALE_QUERY;
    if (isCommand(bytes, count, "S,c"))
        return SCALE_CELSIUS;
    return SYNTAX_ERROR;
}

} // namespace

long ezoWrite(const unsigned char *bytes, size_t count, const Exchange &) {
    if (count == 0)
        return 0;
    EzoState &ezo = sharedState().ezo;
    ezo.pending = commandOf(bytes, count);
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
    else if (ezo.pending != NOTHING)
        status = clockNow() - ezo.commandTime <
                         (ezo.pending == READING ? READING_DELAY_US : SCALE_DELAY_US)
                     ? STATUS_PROCESSING
                     : STATUS_SUCCESS;
    int answered = ezo.pending;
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
    } else if (answered == SCALE_QUERY) {
        length = strlen(SCALE_ANSWER);
        memcpy(text, SCALE_ANSWER, length);
    } else if (answered != SCALE_CELSIUS) { // a setting answers with its status alone
        length = static_cast<size_t>(snprintf(text, sizeof text, "%.3f", roomTemperature()));
    }
    if (length > count - 1)
        length = count - 1;
    memcpy(buffer + 1, text, length);
    return static_cast<long>(count);
}
