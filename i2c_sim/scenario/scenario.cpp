// The scenario language: its lines read into a Scenario, and each exchange's words read again
// as the exchange begins.
#include "scenario/scenario.h"

#include "scenario/fault_report.h"
#include "scenario/line_words.h"
#include "scenario/numbers.h"
#include "scenario/source.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The first size in bytes of either buffer of kept exchanges: room for 1024 offsets, or 4096 bytes
// of words.
constexpr size_t GROWTH_MIN = 4096;
// A kept exchange counts its words in one byte.
static_assert(WORDS_MAX <= 255);

// A sign counts as a number, so that in "raw -1" the -1 goes to parseInteger and is refused as a
// bad number, not as an unknown item.
bool startsNumber(const char *word) {
    return (*word >= '0' && *word <= '9') || *word == '-' || *word == '+';
}

// Leaves *at on the value it returns, so that the ++at of the loop in parseItems moves on to the
// next item.
const char *argument(const Where &where, const char *const *words, int count, int *at) {
    if (*at + 1 >= count)
        fail(where, "missing value after", words[*at]);
    return words[++*at];
}

// Leaves *at on the last byte taken: "raw 0x01 35 status 2" gives two bytes and parseItems goes on
// at status. With no number after it, raw is still set, with length 0.
RawReply parseRaw(const Where &where, const char *const *words, int count, int *at) {
    RawReply raw = {};
    // The bytes run to the next word that is not a number: the next item.
    while (*at + 1 < count && startsNumber(words[*at + 1])) {
        // Tested before the store, so exactly SCENARIO_RAW_MAX bytes are accepted and one more is
        // a fault.
        if (raw.length == SCENARIO_RAW_MAX)
            fail(where, "too many raw bytes", nullptr);
        long byte = parseInteger(where, words[++*at], 0, 255);
        raw.bytes[raw.length++] = static_cast<unsigned char>(byte);
    }
    return raw;
}

ReplyText parseText(const Where &where, const char *word) {
    ReplyText text = {};
    text.length = strlen(word);
    // A text as long as the array is refused too: with 63 bytes at most, the zeroed array keeps a
    // NUL after the text.
    if (text.length >= SCENARIO_TEXT_MAX)
        fail(where, "text too long", word);
    memcpy(text.bytes, word, text.length);
    return text;
}

// Reads the items of an exchange or device line.
void parseItems(const Where &where, const char *const *words, int count, Exchange *exchange) {
    // An item given twice keeps its last value. Fields whose items are not named stay as the
    // caller had them.
    for (int at = 0; at < count; ++at) {
        const char *item = words[at];
        if (strcmp(item, "ioctl") == 0)
            exchange->ioctlError = parseErrno(where, argument(where, words, count, &at));
        else if (strcmp(item, "write") == 0)
            exchange->writeError = parseErrno(where, argument(where, words, count, &at));
        else if (strcmp(item, "read") == 0)
            exchange->readError = parseErrno(where, argument(where, words, count, &at));
        else if (strcmp(item, "nack") == 0)
            exchange->nackReads =
                static_cast<int>(parseInteger(where, argument(where, words, count, &at), 0, 1000));
        else if (strcmp(item, "short") == 0)
            exchange->shortRead = static_cast<size_t>(
                parseInteger(where, argument(where, words, count, &at), 0, 4096));
        else if (strcmp(item, "status") == 0)
            exchange->status = static_cast<unsigned char>(
                parseInteger(where, argument(where, words, count, &at), 0, 255));
        else if (strcmp(item, "text") == 0)
            exchange->text = parseText(where, argument(where, words, count, &at));
        else if (strcmp(item, "temperature") == 0)
            exchange->temperature = parseReal(where, argument(where, words, count, &at));
        else if (strcmp(item, "humidity") == 0)
            exchange->humidity = parseReal(where, argument(where, words, count, &at));
        else if (strcmp(item, "code") == 0)
            exchange->code = static_cast<unsigned>(
                parseInteger(where, argument(where, words, count, &at), 0, 0xffff));
        else if (strcmp(item, "bad-checksum") == 0)
            exchange->badChecksum = true;
        else if (strcmp(item, "wrong-type") == 0)
            exchange->wrongType = true;
        else if (strcmp(item, "absent") == 0)
            exchange->absent = true;
        else if (strcmp(item, "raw") == 0)
            exchange->raw = parseRaw(where, words, count, &at);
        else
            fail(where, "unknown item", item);
    }
}

// Grows a buffer by doubling, to hold `needed` bytes.
void *grown(const Where &where, void *buffer, size_t *capacity, size_t needed) {
    if (needed <= *capacity)
        return buffer;
    size_t size = *capacity ? *capacity : GROWTH_MIN;
    // With 4096 bytes held and 9000 needed, the size goes to 8192 and then 16384.
    while (size < needed)
        size *= 2;
    // Moves what is already kept if it must, and allocates afresh for the first exchange, when
    // buffer is null.
    void *larger = realloc(buffer, size);
    if (larger == nullptr)
        fail(where, "out of memory", nullptr);
    *capacity = size;
    return larger;
}

// The listed exchanges as the scenario keeps them: words, and where each exchange begins.
struct Kept {
    // Bytes of words in use, which is also the offset at which the next exchange will start; the
    // two capacities are in bytes as well.
    size_t wordBytes;
    size_t wordCapacity;
    size_t offsetCapacity;
};

// Keeps an exchange's words (checked already) as a count byte, then each word NUL-ended.
void keepExchange(const Line &line, Scenario *scenario, Kept *kept) {
    // Starts at 1 for the count byte, and the loop skips the keyword: "exchange nack 2" takes 1 +
    // 5 + 2 = 8 bytes.
    size_t bytes = 1;
    for (int i = 1; i < line.count; ++i)
        bytes += strlen(line.words[i]) + 1;
    size_t count = static_cast<size_t>(scenario->exchangeCount);
    scenario->exchangeAt = static_cast<uint32_t *>(grown(
        line.where, scenario->exchangeAt, &kept->offsetCapacity, (count + 1) * sizeof(uint32_t)));
    scenario->words = static_cast<char *>(
        grown(line.where, scenario->words, &kept->wordCapacity, kept->wordBytes + bytes));
    // An offset, not a pointer, because growing the buffer may move it. It fits 32 bits: checkLine
    // stops a scenario over 64 MiB, and an exchange takes fewer bytes here than its line did.
    scenario->exchangeAt[count] = static_cast<uint32_t>(kept->wordBytes);
    char *at = scenario->words + kept->wordBytes;
    *at++ = static_cast<char>(line.count - 1);
    for (int i = 1; i < line.count; ++i) {
        size_t length = strlen(line.words[i]) + 1;
        memcpy(at, line.words[i], length);
        at += length;
    }
    kept->wordBytes += bytes;
    ++scenario->exchangeCount;
}

void parseNode(const Line &line, Scenario *scenario) {
    if (line.count != 2)
        fail(line.where, "expected: node present|missing|denied", nullptr);
    const char *state = line.words[1];
    if (strcmp(state, "present") == 0)
        scenario->node = NodeState::Present;
    else if (strcmp(state, "missing") == 0)
        scenario->node = NodeState::Missing;
    else if (strcmp(state, "denied") == 0)
        scenario->node = NodeState::Denied;
    else
        fail(line.where, "unknown node state", state);
}

// Sends a line to its reader by its first word. A repeated node, flock or end line replaces the
// earlier one, while repeated ezo or htu21d lines add their items to the same Exchange. A blank or
// comment line has no words and changes nothing.
void parseLine(const Line &line, Scenario *scenario, Kept *kept, bool *endSet) {
    if (line.count == 0)
        return;
    const char *keyword = line.words[0];
    if (strcmp(keyword, "node") == 0) {
        parseNode(line, scenario);
    } else if (strcmp(keyword, "flock") == 0) {
        if (line.count != 2)
            fail(line.where, "expected: flock ERRNO", nullptr);
        scenario->flockError = parseErrno(line.where, line.words[1]);
    } else if (strcmp(keyword, "end") == 0) {
        if (line.count != 2)
            fail(line.where, "expected: end EXCHANGES|never", nullptr);
        *endSet = true;
        // An empty endAfter also means that no end line was read, so endSet is what tells
        // scenarioLoad that "never" was asked for.
        if (strcmp(line.words[1], "never") == 0)
            scenario->endAfter.reset();
        else
            scenario->endAfter = parseInteger(line.where, line.words[1], 0, 0x7fffffffL);
    } else if (strcmp(keyword, "ezo") == 0) {
        parseItems(line.where, line.words + 1, line.count - 1, &scenario->ezo);
    } else if (strcmp(keyword, "htu21d") == 0) {
        parseItems(line.where, line.words + 1, line.count - 1, &scenario->htu21d);
    } else if (strcmp(keyword, "exchange") == 0) {
        // Parsed for its faults alone, so that they are told with their line while the file is
        // read; the result is dropped and the words are kept for scenarioExchange.
        Exchange checked;
        parseItems(line.where, line.words + 1, line.count - 1, &checked);
        keepExchange(line, scenario, kept);
    } else {
        fail(line.where, "unknown line", keyword);
    }
}

} // namespace

Exchange exchangeNone() {
    return Exchange{};
}

// An own setting wins when it is present, whatever its value: "status 0" or "nack 0" in an
// exchange replaces the device's number.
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
    if (own.shortRead)
        merged.shortRead = own.shortRead;
    if (own.raw)
        merged.raw = own.raw;
    if (own.status)
        merged.status = own.status;
    if (own.text)
        merged.text = own.text;
    if (own.temperature)
        merged.temperature = own.temperature;
    if (own.humidity)
        merged.humidity = own.humidity;
    if (own.code)
        merged.code = own.code;
    // The flags have no unset state, so they are joined: an exchange can turn one on, but cannot
    // turn off one set for the device.
    merged.badChecksum |= own.badChecksum;
    merged.wrongType |= own.wrongType;
    merged.absent |= own.absent;
    return merged;
}

// Walks the layout keepExchange wrote: the count byte, then word after word by its NUL. The words
// are used where they lie in the scenario, so its buffers must stay in place during the call.
Exchange scenarioExchange(const Scenario &scenario, long index) {
    Exchange exchange;
    if (index < 0 || index >= scenario.exchangeCount)
        return exchange;
    const char *at = scenario.words + scenario.exchangeAt[index];
    // Read as unsigned, so that a count above 127, which the assertion on WORDS_MAX allows, would
    // not turn negative.
    int count = static_cast<unsigned char>(*at++);
    const char *words[WORDS_MAX];
    for (int i = 0; i < count; ++i) {
        words[i] = at;
        at += strlen(at) + 1;
    }
    // Checked when the scenario was read, so no fault can be found here.
    parseItems({"scenario", 0}, words, count, &exchange);
    return exchange;
}

void scenarioDefault(Scenario *scenario) {
    *scenario = Scenario{};
}

void scenarioLoad(const char *path, Scenario *scenario) {
    scenarioDefault(scenario);
    // The stream reads through this object and counts down its remaining bytes, so it must live
    // until closeSource.
    Source source = {};
    FILE *stream = openSource(path, &source);
    Line line = {};
    line.where.file = path;
    Kept kept = {};
    bool endSet = false;
    char *text = nullptr;
    size_t capacity = 0;
    size_t total = 0;
    // getline reuses text, and the words in line point into it, so they hold until the next turn;
    // what must last longer is copied by parseItems or keepExchange.
    for (ssize_t got; (got = getline(&text, &capacity, stream)) >= 0;) {
        ++line.where.line;
        // Counted before the line ending is taken off, so that newlines count toward the
        // scenario's size limit.
        total += static_cast<size_t>(got);
        size_t length = static_cast<size_t>(got);
        if (length > 0 && text[length - 1] == '\n')
            --length;
        // Comes after the newline's removal, when a CR can be last: "node missing" with CR and
        // newline goes from 14 bytes to 12.
        if (length > 0 && text[length - 1] == '\r')
            --length;
        // Must come before the cut: words end at a NUL, so one inside the line would hide the rest
        // of its word.
        checkLine(line.where, text, length, total);
        cutWords(text, length, &line);
        parseLine(line, scenario, &kept, &endSet);
    }
    // getline returns -1 both at the end and on a read error; errno is saved before another call
    // can change it, and ferror tells the two apart.
    int error = errno;
    if (ferror(stream))
        failFile(path, error);
    free(text);
    closeSource(stream, &source);
    // Without an end line the run ends after the listed exchanges: three of them give endAfter 3.
    // With none listed it stays unset.
    if (!endSet && scenario->exchangeCount > 0)
        scenario->endAfter = scenario->exchangeCount;
}
