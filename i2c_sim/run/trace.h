// The run's trace: one line per bus call, wait and watched file call, "PID MICROSECONDS EVENT".
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Room for traceResult's text.
constexpr size_t TRACE_RESULT_SIZE = 48;

// Opens the trace file, or keeps tracing off when path is null or empty.
void traceOpen(const char *path);
bool tracing();
void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
// " -> RESULT" or " -> -1 ENAME", for the end of a traced call.
void traceResult(char *out, size_t size, long result, int error);
// The bytes as lower-case hex pairs separated by blanks.
void traceBytes(char *out, size_t size, const void *bytes, size_t count);
// An flock operation by name ("LOCK_EX|LOCK_NB").
const char *lockOperationName(int operation);
