// i2c-sim --convert: a recording's bus calls, exchange by exchange, written as scenario lines.
#include "launcher/convert_recording.h"

#include "run/trace_line.h"
#include "scenario/scenario.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr size_t NAME_SIZE = 32;

// What one exchange of the recording did, in the scenario's terms.
struct Recorded {
    bool begun;
    char ioctlError[NAME_SIZE];
    char writeError[NAME_SIZE];
    char readError[NAME_SIZE];
    int nacks;              // reads refused before the one that was answered
    int refused;            // every read refused so far, whatever its errno
    char failed[NAME_SIZE]; // the first refusal that no controller gives for a NACK
    bool answered;          // a read got its bytes: raw is the reply
    unsigned char raw[SCENARIO_RAW_MAX];
    size_t rawLength;
    long shortCount; // the bytes the answered read returned, when fewer than asked; else -1
};

// A line of the recording, and where it stands.
struct Line {
    const char *path;
    long number;
    TraceLine call;
};

bool refuse(const Line &line, const char *what) {
    fprintf(stderr, "i2c-sim: %s:%ld: %s\n", line.path, line.number, what);
    return false;
}

// How controllers tell a NACK: EREMOTEIO on most, ENXIO on some (i2c-imx), EAGAIN when the
// bus is lost to another master. A device that answers after any of these was only busy.
bool isNack(const char *error) {
    return strcmp(error, "EREMOTEIO") == 0 || strcmp(error, "ENXIO") == 0 ||
           strcmp(error, "EAGAIN") == 0;
}

// The reads refused before this answer were NACKs, whichever errno the controller gave them.
bool answerAfterRefusals(const Line &line, Recorded *exchange) {
    if (exchange->refused == 0)
        return true;
    if (exchange->failed[0]) {
        char what[NAME_SIZE + 48];
        snprintf(what, sizeof what, "a read answered after one failed with %s", exchange->failed);
        return refuse(line, what);
    }
    exchange->nacks = exchange->refused;
    exchange->readError[0] = '\0';
    return true;
}

void printExchange(const Recorded &exchange, FILE *out) {
    fputs("exchange", out);
    if (exchange.ioctlError[0])
        fprintf(out, " ioctl %s", exchange.ioctlError);
    if (exchange.writeError[0])
        fprintf(out, " write %s", exchange.writeError);
    if (exchange.readError[0])
        fprintf(out, " read %s", exchange.readError);
    if (exchange.nacks > 0)
        fprintf(out, " nack %d", exchange.nacks);
    if (exchange.answered) {
        fputs(" raw", out);
        for (size_t i = 0; i < exchange.rawLength; ++i)
            fprintf(out, " 0x%02x", exchange.raw[i]);
        if (exchange.rawLength == 0)
            fputs(" 0", out);
    }
    if (exchange.shortCount >= 0)
        fprintf(out, " short %ld", exchange.shortCount);
    fputc('\n', out);
}

// A read's reply: the bytes after the count, without the zeros that raw fills in anyway.
bool takeReply(const Line &line, Recorded *exchange) {
    long asked = strtol(line.call.arguments[1], nullptr, 10);
    long got = strtol(line.call.result, nullptr, 10);
    size_t length = 0;
    unsigned char bytes[SCENARIO_RAW_MAX];
    for (int i = 0; i < line.call.byteCount; ++i) {
        unsigned long byte = strtoul(line.call.bytes[i], nullptr, 16);
        if (length == SCENARIO_RAW_MAX && byte != 0)
            return refuse(line, "a reply of more than 64 bytes");
        if (length < SCENARIO_RAW_MAX)
            bytes[length++] = static_cast<unsigned char>(byte);
    }
    while (length > 0 && bytes[length - 1] == 0)
        --length;
    if (!exchange->answered && !answerAfterRefusals(line, exchange))
        return false;
    if (exchange->answered &&
        (length != exchange->rawLength || memcmp(bytes, exchange->raw, length) != 0))
        return refuse(line, "two different replies in one exchange");
    exchange->answered = true;
    memcpy(exchange->raw, bytes, length);
    exchange->rawLength = length;
    exchange->shortCount = got < asked ? got : -1;
    return true;
}

// A read of the recording gives its address, the count asked and its result.
bool takeRead(const Line &line, Recorded *exchange) {
    if (line.call.result == nullptr)
        return refuse(line, "a read without its result");
    const char *error = line.call.error;
    if (error == nullptr)
        return takeReply(line, exchange);
    if (exchange->answered)
        return refuse(line, "a read refused after one was answered");
    ++exchange->refused;
    if (!isNack(error) && !exchange->failed[0])
        snprintf(exchange->failed, sizeof exchange->failed, "%s", error);
    if (strcmp(error, "EREMOTEIO") == 0 && !exchange->readError[0]) {
        ++exchange->nacks;
        return true;
    }
    snprintf(exchange->readError, sizeof exchange->readError, "%s", error);
    return true;
}

bool takeWrite(const Line &line, Recorded *exchange) {
    const char *error = line.call.error;
    if (error != nullptr)
        snprintf(exchange->writeError, sizeof exchange->writeError, "%s", error);
    else if (exchange->writeError[0])
        return refuse(line, "a write answered after one was refused");
    return true;
}

bool takeOpen(const Line &line, FILE *out) {
    const char *error = line.call.error;
    if (error == nullptr)
        return true;
    if (strcmp(error, "ENOENT") == 0)
        fputs("node missing\n", out);
    else if (strcmp(error, "EACCES") == 0)
        fputs("node denied\n", out);
    else
        return refuse(line, "an open failure a scenario cannot give");
    return true;
}

// An address selection begins the next exchange; the one before is then whole.
bool takeIoctl(const Line &line, Recorded *exchange, FILE *out) {
    if (line.call.argumentCount == 0)
        return true;
    const char *request = line.call.arguments[0];
    if (strcmp(request, "I2C_RDWR") == 0 || strcmp(request, "I2C_SMBUS") == 0)
        return refuse(line, "only reads and writes after I2C_SLAVE are converted");
    if (strcmp(request, "I2C_SLAVE") != 0 && strcmp(request, "I2C_SLAVE_FORCE") != 0)
        return true;
    if (exchange->begun)
        printExchange(*exchange, out);
    *exchange = {};
    exchange->begun = true;
    exchange->shortCount = -1;
    const char *error = line.call.error;
    if (error != nullptr)
        snprintf(exchange->ioctlError, sizeof exchange->ioctlError, "%s", error);
    return true;
}

// One line of the recording: only the bus node's calls count, not waits or file calls. Bytes
// before any address selection reach no device, in the replay as on the board.
bool convertLine(const Line &line, Recorded *exchange, FILE *out) {
    if (!line.call.returned)
        return true;
    const char *call = line.call.event;
    if (strcmp(call, "open") == 0)
        return takeOpen(line, out);
    if (strcmp(call, "flock") == 0) {
        const char *error = line.call.error;
        if (error != nullptr)
            fprintf(out, "flock %s\n", error);
        return true;
    }
    if (strcmp(call, "ioctl") == 0)
        return takeIoctl(line, exchange, out);
    if (!exchange->begun)
        return true;
    if (strcmp(call, "write") == 0)
        return takeWrite(line, exchange);
    if (strcmp(call, "read") == 0 && line.call.argumentCount >= 2)
        return takeRead(line, exchange);
    return true;
}

} // namespace

bool convertRecording(const char *path, FILE *out) {
    FILE *in = fopen(path, "re");
    if (in == nullptr) {
        fprintf(stderr, "i2c-sim: %s: %s\n", path, strerror(errno));
        return false;
    }
    fprintf(out, "# Made by i2c-sim --convert from a recording of the bus.\n");
    Recorded exchange = {};
    Line line = {path, 0, {}};
    bool good = true;
    char *text = nullptr;
    size_t capacity = 0;
    while (good && getline(&text, &capacity, in) >= 0) {
        ++line.number;
        traceLineCut(text, &line.call);
        good = convertLine(line, &exchange, out);
    }
    if (good && ferror(in)) {
        fprintf(stderr, "i2c-sim: %s: %s\n", path, strerror(errno));
        good = false;
    }
    if (good && exchange.begun)
        printExchange(exchange, out);
    free(text);
    fclose(in);
    return good;
}

int convertStatus(const char *path) {
    bool converted = convertRecording(path, stdout);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("i2c-sim: standard output");
        return EXIT_FAILURE;
    }
    return converted ? EXIT_SUCCESS : EXIT_FAILURE;
}
