// The trace's line: the one format that the preload layer writes (a trace, a recording) and
// that i2c-sim --convert and the tests read back (docs/simulator.md, "The trace's lines"):
//   PID MICROSECONDS EVENT [ARGUMENT...] [-> RESULT [ENAME | BYTE...]]
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t TRACE_LINE_SIZE = 512;
// The words of a line that are read, its process and time included; the rest are not.
constexpr int TRACE_WORDS_MAX = 80;

// Writing: each puts one event's text, what follows the line's process and time, in out.
void traceLineOpen(char *out, size_t size, const char *path, int flags, int fd, int error);
void traceLineIoctl(char *out, size_t size, unsigned long request, unsigned long argument,
                    int result, int error);
// result is the count moved, or -errno; bytes are what went out or came in.
void traceLineWrite(char *out, size_t size, int address, const unsigned char *bytes, size_t count,
                    long result);
void traceLineRead(char *out, size_t size, int address, size_t asked, const unsigned char *bytes,
                   long result);
void traceLineClose(char *out, size_t size, int result, int error);
void traceLineFlock(char *out, size_t size, int operation, int result, int error);
// A watched file's call, "file CALL WHAT -> RESULT"; killed: the call was a fault's SIGKILL.
void traceLineFileCall(char *out, size_t size, const char *call, const char *what, long result,
                       int error);
void traceLineFileKilled(char *out, size_t size, const char *call, const char *what);
void traceLineWait(char *out, size_t size, const char *name, int64_t us);
// The figures of a run its scenario ended, which show a leak.
void traceLineEnd(char *out, size_t size, long exchanges, int descriptors, size_t heapBytes,
                  long anonymousKb);
// An flock operation by name ("LOCK_EX|LOCK_NB").
const char *traceLineLockName(int operation);
// The whole line, its process and time before the text and a line end after it, as one
// write should take it; returns its length.
size_t traceLineJoin(char *out, size_t size, long pid, int64_t time, const char *text);

// Reading: a line cut into its parts, which point into the text.
struct TraceLine {
    const char *event; // the call or wait ("open", "read", "usleep"); null without one
    const char *arguments[TRACE_WORDS_MAX];
    int argumentCount;  // the words between the event and "->"
    bool returned;      // "->" follows the arguments
    const char *result; // the word after "->" ("3", "fd", "-1"), or null
    const char *error;  // the errno's name after "-> -1", or null
    const char *bytes[TRACE_WORDS_MAX];
    int byteCount; // the words after a result that is not an error: a read's bytes
};
// Cuts text (a line, its line end included or not) in place.
void traceLineCut(char *text, TraceLine *line);
// The line's process and time; returns the event's text after them, or null when the line
// does not begin with two numbers.
const char *traceLineHead(const char *text, long *pid, long long *time);
