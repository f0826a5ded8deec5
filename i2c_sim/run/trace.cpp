// The trace file: one line a write, stamped with the process and the run's clock.
#include "run/trace.h"

#include "libc/errno_names.h"
#include "libc/functions.h"
#include "run/clock.h"

#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Longer events are cut, not split: trace keeps at most 510 bytes of text, then the newline.
constexpr size_t TRACE_LINE_SIZE = 512;
int traceFd = -1;

} // namespace

void traceOpen(const char *path) {
    if (path == nullptr || *path == '\0')
        return;
    // Never on a closed standard descriptor: the program's own output would land in the trace.
    traceFd = libcOpenAside(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    // A failed open is only reported; traceFd stays negative, so trace returns at once and the run
    // goes on untraced.
    if (traceFd < 0)
        perror("i2c-sim: trace");
}

bool tracing() {
    return traceFd >= 0;
}

void trace(const char *format, ...) {
    if (traceFd < 0)
        return;
    char line[TRACE_LINE_SIZE];
    int head =
        snprintf(line, sizeof line, "%ld %" PRId64 " ", static_cast<long>(getpid()), clockNow());
    va_list args;
    va_start(args, format);
    // The size leaves one byte beyond vsnprintf's NUL, and the result is the length the text would
    // have had uncut. With a head of 10 and a body of 600 the sum 610 is capped to 510, and the
    // newline replaces the NUL at index 510.
    int body = vsnprintf(line + head, sizeof line - static_cast<size_t>(head) - 1, format, args);
    va_end(args);
    size_t length = static_cast<size_t>(head) + static_cast<size_t>(body);
    if (length > sizeof line - 2)
        length = sizeof line - 2;
    line[length++] = '\n';
    // One write a line, so that lines from processes sharing the trace never mix.
    libc().write(traceFd, line, length);
}

void traceResult(char *out, size_t size, long result, int error) {
    // Untraced calls skip the formatting but still get a valid empty string.
    if (!tracing() && size > 0) {
        out[0] = '\0';
        return;
    }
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

void traceBytes(char *out, size_t size, const void *bytes, size_t count) {
    const unsigned char *byte = static_cast<const unsigned char *>(bytes);
    size_t used = 0;
    if (size > 0)
        out[0] = '\0';
    // A further byte needs a blank, two digits and the NUL, hence 4. With size 8, two bytes fit as
    // "aa bb" and the rest are dropped silently.
    for (size_t i = 0; i < count && used + 4 <= size; ++i)
        used +=
            static_cast<size_t>(snprintf(out + used, size - used, i ? " %02x" : "%02x", byte[i]));
}

const char *lockOperationName(int operation) {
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
