// The bus node's calls as trace lines: the request by name, the bytes moved, the result.
#include "bus/call_trace.h"

#include "run/trace.h"

#include <linux/i2c-dev.h>

namespace {

constexpr size_t BYTES_SIZE = 3 * 64;

// No address selected is traced as 0xff, which no 7-bit address is.
unsigned addressOf(int address) {
    // -1 becomes 0xff here, and a 7-bit address such as 0x40 stays as it is.
    return static_cast<unsigned>(address) & 0xffu;
}

// Null for a request without a name here, which traceIoctlCall then prints as a number.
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

// The descriptor's number stays out of the line: success is traced as the fixed text "-> fd", so
// runs that get different numbers trace alike.
void traceOpenCall(const char *path, int flags, int fd, int error) {
    char result[TRACE_RESULT_SIZE];
    traceResult(result, sizeof result, fd < 0 ? -1 : 0, error);
    trace("open %s flags=%#x %s", path, static_cast<unsigned>(flags), fd < 0 ? result : "-> fd");
}

// Three forms: an unnamed request as its number, a request that takes a pointer by name alone, and
// the others by name and argument, so I2C_SLAVE with 0x40 gives "ioctl I2C_SLAVE 0x40" and the
// result.
void traceIoctlCall(unsigned long request, unsigned long argument, int result, int error) {
    char text[TRACE_RESULT_SIZE];
    traceResult(text, sizeof text, result, error);
    const char *name = requestName(request);
    if (name == nullptr)
        trace("ioctl %#lx %s", request, text);
    else if (takesPointer(request))
        trace("ioctl %s %s", name, text);
    else
        trace("ioctl %s %#lx %s", name, argument, text);
}

void traceWriteCall(int address, const unsigned char *bytes, size_t count, long result) {
    if (!tracing())
        return;
    char hex[BYTES_SIZE];
    char text[TRACE_RESULT_SIZE];
    traceBytes(hex, sizeof hex, bytes, count);
    // Splits the one signed result for traceResult: -5 becomes a result of -1 with error 5, while
    // a count of 3 goes as 3 with error 0.
    traceResult(text, sizeof text, result < 0 ? -1 : result, result < 0 ? int(-result) : 0);
    trace("write %#x %s %s", addressOf(address), hex, text);
}

void traceReadCall(int address, size_t asked, const unsigned char *bytes, long result) {
    if (!tracing())
        return;
    char hex[BYTES_SIZE];
    char text[TRACE_RESULT_SIZE];
    // Only the bytes counted by result are shown; a failed or empty read passes 0, so its buffer,
    // which may never have been filled, is not formatted.
    traceBytes(hex, sizeof hex, bytes, result > 0 ? static_cast<size_t>(result) : 0);
    traceResult(text, sizeof text, result < 0 ? -1 : result, result < 0 ? int(-result) : 0);
    trace("read %#x %zu %s%s%s", addressOf(address), asked, text, result > 0 ? " " : "", hex);
}

void traceCloseCall(int result, int error) {
    char text[TRACE_RESULT_SIZE];
    traceResult(text, sizeof text, result, error);
    trace("close %s", text);
}

void traceFlockCall(int operation, int result, int error) {
    char text[TRACE_RESULT_SIZE];
    traceResult(text, sizeof text, result, error);
    trace("flock %s %s", lockOperationName(operation), text);
}
