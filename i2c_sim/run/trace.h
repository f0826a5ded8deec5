// The run's trace file: one line per bus call, wait and watched file call, in the lines of
// run/trace_line.h.
#pragma once

#include "run/trace_line.h"

// Opens the trace file, or keeps tracing off when path is null or empty.
void traceOpen(const char *path);
bool tracing();
// Appends the event's text, stamped with the process and the run's clock.
void trace(const char *text);

// Traces the event that format puts (one of run/trace_line.h's writers, with its arguments
// after the buffer), formatting nothing when tracing is off.
template <typename Format, typename... Arguments>
void traceEvent(Format format, Arguments... arguments) {
    if (!tracing())
        return;
    char text[TRACE_LINE_SIZE];
    format(text, sizeof text, arguments...);
    trace(text);
}
