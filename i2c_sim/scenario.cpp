#include "scenario.h"

#include "errnames.h"
#include "real.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr size_t TOKEN_MAX = 128;
constexpr int TOKENS_MAX = 80;
constexpr int SCENARIO_FAULT_STATUS = 125;
constexpr size_t SCENARIO_CHUNK = 4096;

struct Line {
    const char *file;
    int number;
    char tokens[TOKENS_MAX][TOKEN_MAX];
    int count;
};

// Bytes of a faulty scenario are shown escaped, so that none reaches the terminal as a control.
void printEscaped(const char *text) {
    for (const unsigned char *at = reinterpret_cast<const unsigned char *>(text); *at; ++at) {
        if (*at >= 0x20 && *at < 0x7f && *at != '\\')
            fputc(*at, stderr);
        else
            fprintf(stderr, "\\x%02x", *at);
    }
}

[[noreturn]] void fail(const Line &line, const char *what, const char *token) {
    fputs("i2c-sim: ", stderr);
    printEscaped(line.file);
    fprintf(stderr, ":%d: %s", line.number, what);
    if (token != nullptr) {
        fputs(": ", stderr);
        printEscaped(token);
    }
    fputc('\n', stderr);
    exit(SCENARIO_FAULT_STATUS);
}

// Splits one line into blank-separated tokens; "..." keeps blanks, '#' starts a comment.
void tokenize(const char *text, size_t length, Line *line) {
    line->count = 0;
    size_t i = 0;
    while (i < length) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#')
            break;
        if (line->count == TOKENS_MAX)
            fail(*line, "too many words", nullptr);
        char *token = line->tokens[line->count++];
        size_t used = 0;
        bool quoted = c == '"';
        if (quoted)
            ++i;
        for (; i < length; ++i) {
            c = text[i];
            if (quoted ? c == '"' : (c == ' ' || c == '\t' || c == '\r' || c == '#'))
                break;
            if (quoted && c == '\\' && i + 1 < length)
                c = text[++i];
            if (used + 1 == TOKEN_MAX)
                fail(*line, "word too long", nullptr);
            token[used++] = c;
        }
        if (quoted) {
            if (i == length)
                fail(*line, "unterminated quote", nullptr);
            ++i;
        }
        token[used] = '\0';
    }
}

long parseInteger(const Line &line, const char *token, long low, long high) {
    char *end = nullptr;
    long value = strtol(token, &end, 0);
    if (*token == '\0' || *end != '\0' || value < low || value > high)
        fail(line, "not a number in range", token);
    return value;
}

double parseReal(const Line &line, const char *token) {
    char *end = nullptr;
    double value = strtod(token, &end);
    if (*token == '\0' || *end != '\0' || !isfinite(value))
        fail(line, "not a finite number", token);
    return value;
}

int parseErrno(const Line &line, const char *token) {
    int error = errnoFromName(token);
    if (error == 0)
        fail(line, "unknown errno name", token);
    return error;
}

bool startsNumber(const char *token) {
    return (*token >= '0' && *token <= '9') || *token == '-' || *token == '+';
}

const char *argument(const Line &line, int *at) {
    if (*at + 1 >= line.count)
        fail(line, "missing value after", line.tokens[*at]);
    return line.tokens[++*at];
}

// Reads the items of an exchange or device line, from token `at` on.
void parseItems(const Line &line, int at, Exchange *exchange) {
    for (; at < line.count; ++at) {
        const char *item = line.tokens[at];
        if (strcmp(item, "ioctl") == 0) {
            exchange->ioctlError = parseErrno(line, argument(line, &at));
        } else if (strcmp(item, "write") == 0) {
            exchange->writeError = parseErrno(line, argument(line, &at));
        } else if (strcmp(item, "read") == 0) {
            exchange->readError = parseErrno(line, argument(line, &at));
        } else if (strcmp(item, "nack") == 0) {
            exchange->nackReads =
                static_cast<int>(parseInteger(line, argument(line, &at), 0, 1000));
        } else if (strcmp(item, "short") == 0) {
            exchange->shortRead =
                static_cast<int>(parseInteger(line, argument(line, &at), 0, 4096));
        } else if (strcmp(item, "status") == 0) {
            exchange->status = static_cast<int>(parseInteger(line, argument(line, &at), 0, 255));
        } else if (strcmp(item, "text") == 0) {
            const char *text = argument(line, &at);
            size_t length = strlen(text);
            if (length >= SCENARIO_TEXT_MAX)
                fail(line, "text too long", text);
            memcpy(exchange->text, text, length + 1);
            exchange->textLength = static_cast<int>(length);
        } else if (strcmp(item, "temperature") == 0) {
            exchange->hasTemperature = true;
            exchange->temperature = parseReal(line, argument(line, &at));
        } else if (strcmp(item, "humidity") == 0) {
            exchange->hasHumidity = true;
            exchange->humidity = parseReal(line, argument(line, &at));
        } else if (strcmp(item, "code") == 0) {
            exchange->code = parseInteger(line, argument(line, &at), 0, 0xffff);
        } else if (strcmp(item, "bad-checksum") == 0) {
            exchange->badChecksum = true;
        } else if (strcmp(item, "wrong-type") == 0) {
            exchange->wrongType = true;
        } else if (strcmp(item, "absent") == 0) {
            exchange->absent = true;
        } else if (strcmp(item, "raw") == 0) {
            exchange->rawLength = 0;
            // The bytes run to the next word that is not a number: the next item.
            while (at + 1 < line.count && startsNumber(line.tokens[at + 1])) {
                if (exchange->rawLength == static_cast<int>(SCENARIO_RAW_MAX))
                    fail(line, "too many raw bytes", nullptr);
                long byte = parseInteger(line, line.tokens[++at], 0, 255);
                exchange->raw[exchange->rawLength++] = static_cast<unsigned char>(byte);
            }
        } else {
            fail(line, "unknown item", item);
        }
    }
}

void parseLine(Line &line, Scenario *scenario, long *capacity) {
    if (line.count == 0)
        return;
    const char *keyword = line.tokens[0];
    if (strcmp(keyword, "node") == 0) {
        if (line.count != 2)
            fail(line, "expected: node present|missing|denied", nullptr);
        const char *state = line.tokens[1];
        if (strcmp(state, "present") == 0)
            scenario->node = NodeState::Present;
        else if (strcmp(state, "missing") == 0)
            scenario->node = NodeState::Missing;
        else if (strcmp(state, "denied") == 0)
            scenario->node = NodeState::Denied;
        else
            fail(line, "unknown node state", state);
    } else if (strcmp(keyword, "flock") == 0) {
        if (line.count != 2)
            fail(line, "expected: flock ERRNO", nullptr);
        scenario->flockError = parseErrno(line, line.tokens[1]);
    } else if (strcmp(keyword, "end") == 0) {
        if (line.count != 2)
            fail(line, "expected: end EXCHANGES|never", nullptr);
        scenario->endSet = true;
        if (strcmp(line.tokens[1], "never") == 0)
            scenario->endAfter = -1;
        else
            scenario->endAfter = parseInteger(line, line.tokens[1], 0, 0x7fffffffL);
    } else if (strcmp(keyword, "ezo") == 0) {
        parseItems(line, 1, &scenario->ezo);
    } else if (strcmp(keyword, "htu21d") == 0) {
        parseItems(line, 1, &scenario->htu21d);
    } else if (strcmp(keyword, "exchange") == 0) {
        if (scenario->exchangeCount == *capacity) {
            *capacity = *capacity ? *capacity * 2 : 16;
            void *grown =
                realloc(scenario->exchanges, static_cast<size_t>(*capacity) * sizeof(Exchange));
            if (grown == nullptr)
                fail(line, "out of memory", nullptr);
            scenario->exchanges = static_cast<Exchange *>(grown);
        }
        Exchange *exchange = &scenario->exchanges[scenario->exchangeCount++];
        *exchange = exchangeNone();
        parseItems(line, 1, exchange);
    } else {
        fail(line, "unknown line", keyword);
    }
}

} // namespace

Exchange exchangeNone() {
    Exchange none = {};
    none.shortRead = -1;
    none.rawLength = -1;
    none.status = -1;
    none.textLength = -1;
    none.code = -1;
    return none;
}

Exchange exchangeMerge(const Exchange &device, const Exchange &own) {
    Exchange merged = device;
    if (own.ioctlError)
        merged.ioctlError = own.ioctlError;
    if (own.writeError)
        merged.writeError = own.writeError;
    if (own.readError)
        merged.readError = own.readError;
    if (own.nackReads)
        merged.nackReads = own.nackReads;
    if (own.shortRead >= 0)
        merged.shortRead = own.shortRead;
    if (own.rawLength >= 0) {
        merged.rawLength = own.rawLength;
        memcpy(merged.raw, own.raw, sizeof merged.raw);
    }
    if (own.status >= 0)
        merged.status = own.status;
    if (own.textLength >= 0) {
        merged.textLength = own.textLength;
        memcpy(merged.text, own.text, sizeof merged.text);
    }
    if (own.hasTemperature) {
        merged.hasTemperature = true;
        merged.temperature = own.temperature;
    }
    if (own.hasHumidity) {
        merged.hasHumidity = true;
        merged.humidity = own.humidity;
    }
    if (own.code >= 0)
        merged.code = own.code;
    merged.badChecksum |= own.badChecksum;
    merged.wrongType |= own.wrongType;
    merged.absent |= own.absent;
    return merged;
}

void scenarioDefault(Scenario *scenario) {
    scenario->node = NodeState::Present;
    scenario->flockError = 0;
    scenario->ezo = exchangeNone();
    scenario->htu21d = exchangeNone();
    scenario->exchanges = nullptr;
    scenario->exchangeCount = 0;
    scenario->endAfter = -1;
    scenario->endSet = false;
}

void scenarioLoad(const char *path, Scenario *scenario) {
    scenarioDefault(scenario);
    Line line = {};
    line.file = path;
    int fd = real().open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        fputs("i2c-sim: ", stderr);
        printEscaped(path);
        fprintf(stderr, ": %s\n", strerror(error));
        exit(SCENARIO_FAULT_STATUS);
    }
    // Read to its end, not by its size: a pipe or <(...) has none.
    size_t size = 0;
    size_t capacityBytes = 0;
    char *text = nullptr;
    for (;;) {
        if (size + 1 >= capacityBytes) {
            capacityBytes = capacityBytes ? capacityBytes * 2 : SCENARIO_CHUNK;
            char *grown = static_cast<char *>(realloc(text, capacityBytes));
            if (grown == nullptr)
                fail(line, "cannot read the scenario", "out of memory");
            text = grown;
        }
        ssize_t n = real().read(fd, text + size, capacityBytes - size - 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(line, "cannot read the scenario", strerror(errno));
        if (n == 0)
            break;
        size += static_cast<size_t>(n);
    }
    real().close(fd);

    long capacity = 0;
    size_t start = 0;
    while (start < size) {
        const char *end = static_cast<const char *>(memchr(text + start, '\n', size - start));
        size_t length = end ? static_cast<size_t>(end - (text + start)) : size - start;
        ++line.number;
        tokenize(text + start, length, &line);
        parseLine(line, scenario, &capacity);
        start += length + 1;
    }
    free(text);
    if (!scenario->endSet && scenario->exchangeCount > 0)
        scenario->endAfter = scenario->exchangeCount;
}
