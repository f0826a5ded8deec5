/*
 * Turns a scenario text into a Scenario and hands out its exchanges by index. scenarioLoad reads
 * lines through a size-capped stream and passes each through checkLine, cutWords and parseLine in
 * that order. A fault prints the file and, where there is one, the line, then ends the process
 * with status 125, so callers get no error to handle. Device lines are parsed straight into the
 * Scenario; exchange lines are parsed once as a check, stored as packed words, and parsed again by
 * scenarioExchange when asked for. exchangeMerge then lays such an exchange over a device's
 * settings.
 */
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

// Counts the keyword too, so an exchange keeps at most 127 item words and always fits the array in
// scenarioExchange.
constexpr int WORDS_MAX = 128;
constexpr int SCENARIO_FAULT_STATUS = 125;
constexpr size_t GROWTH_MIN = 4096;
constexpr uint64_t NUMBER_MAX = 0x7fffffff;
constexpr size_t MESSAGE_SIZE = 64;
// A kept exchange counts its words in one byte.
static_assert(WORDS_MAX <= 255);

// Where a fault is: the file and its line, counted from 1.
struct Where {
    const char *file;
    long line;
};

// One line cut into words, in place in the line's own buffer.
struct Line {
    Where where;
    // These point into the getline buffer and hold only until the next line is read, so whatever
    // must last is copied out.
    const char *words[WORDS_MAX];
    int count;
};

// The bytes read from a scenario: at most one past the limit, so that even a file of one
// endless line costs no more memory than a scenario may have.
struct Source {
    int fd;
    // Starts one above the size limit and falls with each read; at 0 the stream sees an end of
    // file.
    size_t left;
};

// Bytes of a faulty scenario are shown escaped, so that none reaches the terminal as a control.
void printEscaped(const char *text) {
    // Read as unsigned, since a negative char would print as more than two hex digits.
    for (const unsigned char *at = reinterpret_cast<const unsigned char *>(text); *at; ++at) {
        // The backslash is escaped as well, so a literal \x0a in the file shows as \x5cx0a and
        // cannot pass for an escaped newline.
        if (*at >= 0x20 && *at < 0x7f && *at != '\\')
            fputc(*at, stderr);
        else
            fprintf(stderr, "\\x%02x", *at);
    }
}

// Does not return, so the parsers go on after a failed check without an else. `what` is printed as
// it stands; text from the file belongs in `word`, which is escaped.
[[noreturn]] void fail(const Where &where, const char *what, const char *word) {
    fputs("i2c-sim: ", stderr);
    printEscaped(where.file);
    fprintf(stderr, ":%ld: %s", where.line, what);
    if (word != nullptr) {
        fputs(": ", stderr);
        printEscaped(word);
    }
    fputc('\n', stderr);
    exit(SCENARIO_FAULT_STATUS);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Cuts one line into blank-separated words, in place: no word is longer than its text.
// '#' starts a comment; "..." anywhere in a word keeps blanks and '#', with \" and \\ inside.
void cutWords(char *text, size_t length, Line *line) {
    line->count = 0;
    size_t at = 0;
    while (at < length) {
        if (isBlank(text[at])) {
            ++at;
            continue;
        }
        if (text[at] == '#')
            break;
        if (line->count == WORDS_MAX)
            fail(line->where, "too many words", nullptr);
        char *word = text + at;
        // Quotes and escaping backslashes are dropped, so `out` never gets ahead of `at` and the
        // word can be rewritten over its own source. For a"b c"#x the word becomes ab c and the
        // rest is a comment.
        char *out = word;
        bool quoted = false;
        for (; at < length; ++at) {
            char c = text[at];
            if (!quoted && (isBlank(c) || c == '#'))
                break;
            // A quote only switches the mode, so "" yields an empty word that still counts as a
            // word.
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            // Inside quotes a backslash takes the next character as it is, whatever it is: \n
            // gives n. Outside quotes it is an ordinary character.
            if (quoted && c == '\\' && at + 1 < length)
                c = text[++at];
            *out++ = c;
        }
        if (quoted)
            fail(line->where, "unterminated quote", nullptr);
        // A blank or '#' ends the word, or the line's end, where getline left room.
        bool comment = at < length && text[at] == '#';
        *out = '\0';
        line->words[line->count++] = word;
        // The flag was read before the NUL was written, because that NUL lands on the '#' itself
        // when nothing was dropped from the word.
        if (comment)
            break;
        // Steps over the separator, which may by now be the NUL just written; left in place, that
        // would be taken for the start of another word.
        ++at;
    }
}

int digitValue(char c, int base) {
    // 99 is above both bases, so a character that is no digit fails the last test, as does 'a' in
    // base 10, whose value is 10.
    int value = 99;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    return value < base ? value : -1;
}

// Decimal or 0x hex. A leading zero is refused, so that no 010 is taken for octal 8.
long parseInteger(const Where &where, const char *word, long low, long high) {
    int base = 10;
    const char *digits = word;
    if (word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        digits = word + 2;
    } else if (word[0] == '0' && word[1] != '\0') {
        fail(where, "a leading zero is not decimal (write 0x for hex)", word);
    }
    // Catches an empty quoted word and a bare 0x, which would otherwise both read as 0.
    if (*digits == '\0')
        fail(where, "not a decimal or 0x hex number", word);
    uint64_t value = 0;
    for (const char *at = digits; *at != '\0'; ++at) {
        int digit = digitValue(*at, base);
        if (digit < 0)
            fail(where, "not a decimal or 0x hex number", word);
        // Tested after each digit, so the value before a step is at most 0x7fffffff and the
        // multiplication cannot overflow 64 bits. 0x1F goes 1, then 1 * 16 + 15 = 31.
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (value > NUMBER_MAX)
            fail(where, "number out of range", word);
    }
    if (value < static_cast<uint64_t>(low) || value > static_cast<uint64_t>(high))
        fail(where, "number out of range", word);
    return static_cast<long>(value);
}

double parseReal(const Where &where, const char *word) {
    char *end = nullptr;
    double value = strtod(word, &end);
    // An empty word would otherwise pass as 0, and strtod would skip a leading blank kept by
    // quotes. The end test refuses 21.5C; isfinite refuses inf, nan and an overflow such as 1e999.
    if (*word == '\0' || isBlank(*word) || *end != '\0' || !isfinite(value))
        fail(where, "not a finite number", word);
    return value;
}

int parseErrno(const Where &where, const char *word) {
    int error = errnoFromName(word);
    // 0 is the answer for an unknown name, so a scenario can never set an error of 0.
    if (error == 0)
        fail(where, "unknown errno name", word);
    return error;
}

// Signs count, so that a raw byte of -5 is refused as a bad number instead of ending the byte list
// and being called an unknown item.
bool startsNumber(const char *word) {
    return (*word >= '0' && *word <= '9') || *word == '-' || *word == '+';
}

// Takes the word after an item and leaves `at` on it, so the caller's loop moves on to the next
// item. The value is not looked at: in "text raw" the text is raw.
const char *argument(const Where &where, const char *const *words, int count, int *at) {
    if (*at + 1 >= count)
        fail(where, "missing value after", words[*at]);
    return words[++*at];
}

RawReply parseRaw(const Where &where, const char *const *words, int count, int *at) {
    // The loop only peeks at the next word and leaves `at` on the last byte taken. From "raw 0x01
    // 2 nack 3" it takes 1 and 2, and parseItems goes on at nack. No number at all gives a length
    // of 0.
    RawReply raw = {};
    // The bytes run to the next word that is not a number: the next item.
    while (*at + 1 < count && startsNumber(words[*at + 1])) {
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
    // A text of exactly SCENARIO_TEXT_MAX bytes is refused too; the longest is one byte shorter.
    if (text.length >= SCENARIO_TEXT_MAX)
        fail(where, "text too long", word);
    memcpy(text.bytes, word, text.length);
    return text;
}

// Reads the items of an exchange or device line.
void parseItems(const Where &where, const char *const *words, int count, Exchange *exchange) {
    // An item that takes a value moves `at` itself. In "nack 2 status 1" argument moves it from 0
    // to 1 and the loop to 2. A repeated item replaces the earlier value.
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
    // Sizes are in bytes. From nothing, a need of 9000 goes through 4096 and 8192 to 16384.
    size_t size = *capacity ? *capacity : GROWTH_MIN;
    while (size < needed)
        size *= 2;
    // The old pointer may be stale after this, so callers must store the result. A null buffer
    // makes this a first allocation.
    void *larger = realloc(buffer, size);
    if (larger == nullptr)
        fail(where, "out of memory", nullptr);
    *capacity = size;
    return larger;
}

// The listed exchanges as the scenario keeps them: words, and where each exchange begins.
struct Kept {
    size_t wordBytes;
    size_t wordCapacity;
    // In bytes, not entries, as grown counts.
    size_t offsetCapacity;
};

// Keeps an exchange's words (checked already) as a count byte, then each word NUL-ended.
void keepExchange(const Line &line, Scenario *scenario, Kept *kept) {
    // One byte for the count; the loop starts at 1 to leave out the keyword. "exchange status 2"
    // takes 1 + 7 + 2 = 10 bytes, so a following exchange begins 10 further on.
    size_t bytes = 1;
    for (int i = 1; i < line.count; ++i)
        bytes += strlen(line.words[i]) + 1;
    size_t count = static_cast<size_t>(scenario->exchangeCount);
    scenario->exchangeAt = static_cast<uint32_t *>(grown(
        line.where, scenario->exchangeAt, &kept->offsetCapacity, (count + 1) * sizeof(uint32_t)));
    scenario->words = static_cast<char *>(
        grown(line.where, scenario->words, &kept->wordCapacity, kept->wordBytes + bytes));
    // An offset, not a pointer, because a later growth may move the words.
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
    // The count includes the keyword.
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

void parseLine(const Line &line, Scenario *scenario, Kept *kept, bool *endSet) {
    // A blank or comment-only line has no words, and words[0] would still be the one from an
    // earlier line.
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
        // endSet is set for "never" too, which tells an endAfter emptied on purpose from a
        // scenario with no end line, where scenarioLoad fills it in.
        if (strcmp(line.words[1], "never") == 0)
            scenario->endAfter.reset();
        else
            scenario->endAfter = parseInteger(line.where, line.words[1], 0, 0x7fffffffL);
    } else if (strcmp(keyword, "ezo") == 0) {
        // Goes into the same Exchange each time, so a second ezo line adds to the first or
        // replaces the items it repeats.
        parseItems(line.where, line.words + 1, line.count - 1, &scenario->ezo);
    } else if (strcmp(keyword, "htu21d") == 0) {
        parseItems(line.where, line.words + 1, line.count - 1, &scenario->htu21d);
    } else if (strcmp(keyword, "exchange") == 0) {
        // Thrown away after the parse, which is done here to report a fault while the line's
        // number is known.
        Exchange checked;
        parseItems(line.where, line.words + 1, line.count - 1, &checked);
        keepExchange(line, scenario, kept);
    } else {
        fail(line.where, "unknown line", keyword);
    }
}

// A file that cannot be opened or read, told as the C library tells it.
[[noreturn]] void failFile(const char *path, int error) {
    fputs("i2c-sim: ", stderr);
    printEscaped(path);
    fprintf(stderr, ": %s\n", strerror(error));
    exit(SCENARIO_FAULT_STATUS);
}

ssize_t readSource(void *cookie, char *buffer, size_t size) {
    Source *source = static_cast<Source *>(cookie);
    size_t asked = size < source->left ? size : source->left;
    // Returning 0 means end of file to the stream. A longer file is thus cut one byte past the
    // limit, and checkLine refuses it by its total.
    if (asked == 0)
        return 0;
    ssize_t got = 0;
    // An interrupted read is retried here, as passing it on would mark the stream as failed.
    do
        got = real().read(source->fd, buffer, asked);
    while (got < 0 && errno == EINTR);
    if (got > 0)
        source->left -= static_cast<size_t>(got);
    return got;
}

// The scenario as a stream of lines; read to its end, not by its size: a pipe has none.
FILE *openSource(const char *path, Source *source) {
    source->fd = real().open(path, O_RDONLY | O_CLOEXEC);
    // The extra byte tells a file that is too long from one of exactly the permitted size.
    source->left = SCENARIO_SIZE_MAX + 1;
    FILE *stream = nullptr;
    if (source->fd >= 0) {
        cookie_io_functions_t functions = {readSource, nullptr, nullptr, nullptr};
        // The stream keeps the pointer to `source`, so that must outlive it; scenarioLoad holds
        // both.
        stream = fopencookie(source, "r", functions);
    }
    if (stream == nullptr)
        failFile(path, errno);
    return stream;
}

// Checks one line as read (its newline, and a CR before it, taken off) before it is cut.
void checkLine(const Where &where, const char *text, size_t length, size_t total) {
    char what[MESSAGE_SIZE];
    // Tested first, so that a file cut off at the cap is reported for its size and not for what
    // its broken last line seems to say.
    if (total > SCENARIO_SIZE_MAX) {
        snprintf(what, sizeof what, "scenario over %zu bytes", SCENARIO_SIZE_MAX);
        fail(where, what, nullptr);
    }
    if (length > SCENARIO_LINE_MAX) {
        snprintf(what, sizeof what, "line over %zu bytes", SCENARIO_LINE_MAX);
        fail(where, what, nullptr);
    }
    // Words are handled as NUL-ended strings, so a NUL inside one would hide the rest of it.
    if (memchr(text, '\0', length) != nullptr)
        fail(where, "NUL byte in the line", nullptr);
}

} // namespace

Exchange exchangeNone() {
    return Exchange{};
}

// The exchange's own value wins where it is set, otherwise the device's stays.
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
    // The flags are joined, so an exchange can add one but not clear one set for the device. A
    // device with bad-checksum and status 1, under an exchange with status 2, gives status 2 and
    // still a bad checksum.
    merged.badChecksum |= own.badChecksum;
    merged.wrongType |= own.wrongType;
    merged.absent |= own.absent;
    return merged;
}

Exchange scenarioExchange(const Scenario &scenario, long index) {
    Exchange exchange;
    // An index past the list gives an exchange with no items applied, so a run may go on after the
    // listed ones.
    if (index < 0 || index >= scenario.exchangeCount)
        return exchange;
    const char *at = scenario.words + scenario.exchangeAt[index];
    // Read as unsigned, to match the limit of 255 on the count byte.
    int count = static_cast<unsigned char>(*at++);
    const char *words[WORDS_MAX];
    for (int i = 0; i < count; ++i) {
        // Points into the scenario's own storage; each word's NUL leads to the next.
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
    Source source = {};
    FILE *stream = openSource(path, &source);
    Line line = {};
    line.where.file = path;
    Kept kept = {};
    bool endSet = false;
    char *text = nullptr;
    size_t capacity = 0;
    size_t total = 0;
    for (ssize_t got; (got = getline(&text, &capacity, stream)) >= 0;) {
        // Raised before the checks, so the first line is reported as 1.
        ++line.where.line;
        total += static_cast<size_t>(got);
        size_t length = static_cast<size_t>(got);
        // The last line may lack a newline. For "a\r\n" got is 3 and length 1; total still counts
        // all 3 bytes.
        if (length > 0 && text[length - 1] == '\n')
            --length;
        if (length > 0 && text[length - 1] == '\r')
            --length;
        // Must come before cutWords, which writes NULs of its own into the text.
        checkLine(line.where, text, length, total);
        cutWords(text, length, &line);
        parseLine(line, scenario, &kept, &endSet);
    }
    // Saved at once, before another call can change it. getline returns -1 at the end as well as
    // on a failed read, and ferror tells the two apart.
    int error = errno;
    if (ferror(stream))
        failFile(path, error);
    free(text);
    fclose(stream);
    // The stream was given no close function, so fclose leaves the descriptor open.
    real().close(source.fd);
    // Without an end line, a scenario listing three exchanges ends after 3; one that lists none
    // keeps the default.
    if (!endSet && scenario->exchangeCount > 0)
        scenario->endAfter = scenario->exchangeCount;
}
