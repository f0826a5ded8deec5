// The trace's line, both ways: each event's words written, and a line cut back into them.
#include "run/trace_line.h"

#include "libc/errno_names.h"

#include <ctype.h>
#include <inttypes.h>
#include <linux/i2c-dev.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>

namespace {

// The longest result fits: "-> ", a 20-character long, " errno " and an 11-character int make 41
// characters and the terminating NUL.
constexpr size_t RESULT_SIZE = 48;
// Room for 64 bytes: 64 hex pairs with 63 blanks between them make 191 characters, and the NUL is
// the 192nd.
constexpr size_t BYTES_SIZE = 3 * 64;
// The line's own words: its process and its time.
constexpr int HEAD_WORDS = 2;
// The line end counts as a separator, so traceLineCut takes a line with or without it and no last
// word carries a newline.
const char WORD_SEPARATORS[] = " \t\r\n";

// "-> RESULT" or "-> -1 ENAME", for the end of a traced call.
void resultText(char *out, size_t size, long result, int error) {
    if (result >= 0) {
        snprintf(out, size, "-> %ld", result);
        return;
    }
    const char *name = errnoName(error);
    if (name != nullptr)
        snprintf(out, size, "-> %ld %s", result, name);
    else
        snprintf(out, size, "-> %ld errno %d", result, error);
}

// A count moved or -errno, as a result and its errno.
void movedText(char *out, size_t size, long result) {
    // A result of -5 becomes -1 with errno 5, so a failed transfer reads "-> -1 EIO" like any
    // other failed call.
    resultText(out, size, result < 0 ? -1 : result, result < 0 ? int(-result) : 0);
}

// The bytes as lower-case hex pairs separated by blanks.
void bytesText(char *out, size_t size, const unsigned char *bytes, size_t count) {
    size_t used = 0;
    if (size > 0)
        out[0] = '\0';
    // Each turn needs at most four bytes: a blank, two digits and the NUL. Bytes that do not fit
    // are dropped whole, so a pair is never cut in half; the result on the same line still gives
    // the full count.
    for (size_t i = 0; i < count && used + 4 <= size; ++i)
        used +=
            static_cast<size_t>(snprintf(out + used, size - used, i ? " %02x" : "%02x", bytes[i]));
}

// No address selected is traced as 0xff, which no 7-bit address is.
unsigned addressOf(int address) {
    // The mask turns an address of -1 into 0xff rather than 0xffffffff.
    return static_cast<unsigned>(address) & 0xffu;
}

// Null for a request without a name here: traceLineIoctl then writes its number and leaves out the
// argument, which might be a pointer.
const char *requestName(unsigned long request) {
    switch (request) {
    case I2C_SLAVE:
        return "I2C_SLAVE";
    case I2C_SLAVE_FORCE:
        return "I2C_SLAVE_FORCE";
    case I2C_FUNCS:
        return "I2C_FUNCS";
    case I2C_RDWR:
        return "I2C_RDWR";
    case I2C_SMBUS:
        return "I2C_SMBUS";
    case I2C_PEC:
        return "I2C_PEC";
    case I2C_TENBIT:
        return "I2C_TENBIT";
    case I2C_RETRIES:
        return "I2C_RETRIES";
    case I2C_TIMEOUT:
        return "I2C_TIMEOUT";
    default:
        return nullptr;
    }
}

// A pointer differs from run to run: the messages it points to are traced instead.
bool takesPointer(unsigned long request) {
    return request == I2C_FUNCS || request == I2C_RDWR || request == I2C_SMBUS;
}

} // namespace

void traceLineOpen(char *out, size_t size, const char *path, int flags, int fd, int error) {
    char result[RESULT_SIZE];
    resultText(result, sizeof result, fd < 0 ? -1 : 0, error);
    // A success says "fd" and not the descriptor's number, so that lines from runs with other
    // descriptors open still compare equal.
    snprintf(out, size, "open %s flags=%#x %s", path, static_cast<unsigned>(flags),
             fd < 0 ? result : "-> fd");
}

void traceLineIoctl(char *out, size_t size, unsigned long request, unsigned long argument,
                    int result, int error) {
    char text[RESULT_SIZE];
    resultText(text, sizeof text, result, error);
    const char *name = requestName(request);
    if (name == nullptr)
        snprintf(out, size, "ioctl %#lx %s", request, text);
    else if (takesPointer(request))
        snprintf(out, size, "ioctl %s %s", name, text);
    else
        snprintf(out, size, "ioctl %s %#lx %s", name, argument, text);
}

void traceLineWrite(char *out, size_t size, int address, const unsigned char *bytes, size_t count,
                    long result) {
    char hex[BYTES_SIZE];
    char text[RESULT_SIZE];
    // The bytes are those the caller offered, traced even when the write failed: "write 0x40 e3 ->
    // 1" on success, the same words before "-> -1" and the errno otherwise.
    bytesText(hex, sizeof hex, bytes, count);
    movedText(text, sizeof text, result);
    snprintf(out, size, "write %#x %s %s", addressOf(address), hex, text);
}

void traceLineRead(char *out, size_t size, int address, size_t asked, const unsigned char *bytes,
                   long result) {
    char hex[BYTES_SIZE];
    char text[RESULT_SIZE];
    // Only bytes that arrived are shown: after a failure or an empty read the buffer's contents
    // mean nothing.
    bytesText(hex, sizeof hex, bytes, result > 0 ? static_cast<size_t>(result) : 0);
    movedText(text, sizeof text, result);
    // The bytes follow the result, where traceLineCut looks for them: "read 0x40 3 -> 2 68 3a"
    // asked for three and got two. Without bytes the separating blank is left out too.
    snprintf(out, size, "read %#x %zu %s%s%s", addressOf(address), asked, text,
             result > 0 ? " " : "", hex);
}

void traceLineClose(char *out, size_t size, int result, int error) {
    char text[RESULT_SIZE];
    resultText(text, sizeof text, result, error);
    snprintf(out, size, "close %s", text);
}

void traceLineFlock(char *out, size_t size, int operation, int result, int error) {
    char text[RESULT_SIZE];
    resultText(text, sizeof text, result, error);
    snprintf(out, size, "flock %s %s", traceLineLockName(operation), text);
}

void traceLineFileCall(char *out, size_t size, const char *call, const char *what, long result,
                       int error) {
    char text[RESULT_SIZE];
    resultText(text, sizeof text, result, error);
    // Descriptor numbers differ under an emulator: an open says only that it gave one.
    if (result >= 0 && strncmp(call, "open", 4) == 0)
        snprintf(text, sizeof text, "-> fd");
    snprintf(out, size, "file %s %s %s", call, what, text);
}

void traceLineFileKilled(char *out, size_t size, const char *call, const char *what) {
    // "killed" stands where a result would, so traceLineCut gives it as the result, with no error.
    snprintf(out, size, "file %s %s -> killed", call, what);
}

void traceLineWait(char *out, size_t size, const char *name, int64_t us) {
    snprintf(out, size, "%s %lld", name, static_cast<long long>(us));
}

void traceLineEnd(char *out, size_t size, long exchanges, int descriptors, size_t heapBytes,
                  long anonymousKb) {
    // There is no "->" here, so each name=value word is read back as an argument and returned
    // stays false.
    snprintf(out, size, "end exchanges=%ld fds=%d heap_bytes=%zu anon_kb=%ld", exchanges,
             descriptors, heapBytes, anonymousKb);
}

// Combined flags are joined by a bar without blanks, so the name stays one word when the line is
// cut. Any other combination gives "?", never null, which lets callers print it directly.
const char *traceLineLockName(int operation) {
    switch (operation) {
    case LOCK_EX:
        return "LOCK_EX";
    case LOCK_SH:
        return "LOCK_SH";
    case LOCK_UN:
        return "LOCK_UN";
    case LOCK_EX | LOCK_NB:
        return "LOCK_EX|LOCK_NB";
    case LOCK_SH | LOCK_NB:
        return "LOCK_SH|LOCK_NB";
    default:
        return "?";
    }
}

// The buffer must hold the process, the time and two bytes more, or the size left for the text
// would wrap around. The line end overwrites the NUL, so the result is not a C string: use the
// returned length.
size_t traceLineJoin(char *out, size_t size, long pid, int64_t time, const char *text) {
    int head = snprintf(out, size, "%ld %" PRId64 " ", pid, time);
    int body = snprintf(out + head, size - static_cast<size_t>(head) - 1, "%s", text);
    size_t length = static_cast<size_t>(head) + static_cast<size_t>(body);
    // snprintf returns the length it wanted, not what it stored. With size 512, a 13-character
    // head and a text of 600 give 613, cut to 510; the line end goes to index 510 and 511 is
    // returned.
    if (length > size - 2)
        length = size - 2;
    out[length++] = '\n';
    return length;
}

// strtok puts NULs into the text and the parts point at its words, so the text must outlive the
// TraceLine. strtok also keeps its place between calls: do not call this from within another
// strtok loop.
void traceLineCut(char *text, TraceLine *line) {
    *line = {};
    char *words[TRACE_WORDS_MAX];
    int count = 0;
    for (char *word = strtok(text, WORD_SEPARATORS); word != nullptr && count < TRACE_WORDS_MAX;
         word = strtok(nullptr, WORD_SEPARATORS))
        words[count++] = word;
    // Without a word after the process and time the line stays all zeros, its event null.
    if (count <= HEAD_WORDS)
        return;
    line->event = words[HEAD_WORDS];
    int at = HEAD_WORDS + 1;
    for (; at < count && strcmp(words[at], "->") != 0; ++at)
        line->arguments[line->argumentCount++] = words[at];
    line->returned = at < count;
    // Steps over the "->". When nothing follows it, returned is true but result stays null.
    if (++at >= count)
        return;
    line->result = words[at++];
    // After "-1" the next word is the error, not a byte; a lone "-1" leaves error null.
    if (strcmp(line->result, "-1") == 0 && at < count) {
        line->error = words[at];
        return;
    }
    for (; at < count; ++at)
        line->bytes[line->byteCount++] = words[at];
}

// Leaves the text unchanged, so it can be called before traceLineCut. A line of two numbers and
// nothing else returns a pointer to its closing NUL, not null.
const char *traceLineHead(const char *text, long *pid, long long *time) {
    char *end = nullptr;
    *pid = strtol(text, &end, 10);
    if (end == text)
        return nullptr;
    const char *timeText = end;
    *time = strtoll(timeText, &end, 10);
    if (end == timeText)
        return nullptr;
    // The cast matters: isspace is undefined for a negative char, which a byte above 0x7f can be.
    while (isspace(static_cast<unsigned char>(*end)))
        ++end;
    return end;
}
