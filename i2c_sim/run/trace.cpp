// The trace file: one line a write, stamped with the process and the run's clock.
#include "run/trace.h"

#include "libc/functions.h"
#include "run/clock.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace {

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

void trace(const char *text) {
    if (traceFd < 0)
        return;
    char line[TRACE_LINE_SIZE];
    size_t length = traceLineJoin(line, sizeof line, static_cast<long>(getpid()), clockNow(), text);
    // One write a line, so that lines from processes sharing the trace never mix.
    libc().write(traceFd, line, length);
}
