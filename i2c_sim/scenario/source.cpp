// A scenario file read through a stream that stops one byte past the size limit.
#include "scenario/source.h"

#include "libc/functions.h"
#include "scenario/fault_report.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

ssize_t readSource(void *cookie, char *buffer, size_t size) {
    Source *source = static_cast<Source *>(cookie);
    size_t asked = size < source->left ? size : source->left;
    if (asked == 0)
        return 0;
    ssize_t got = 0;
    do
        got = libc().read(source->fd, buffer, asked);
    while (got < 0 && errno == EINTR);
    if (got > 0)
        source->left -= static_cast<size_t>(got);
    return got;
}

} // namespace

FILE *openSource(const char *path, Source *source) {
    // Closed again before the program starts, so any descriptor serves, even a standard one
    // the program was started without (which a descriptor limit may leave the only one free).
    source->fd = libc().open(path, O_RDONLY | O_CLOEXEC);
    source->left = SCENARIO_SIZE_MAX + 1;
    FILE *stream = nullptr;
    if (source->fd >= 0) {
        cookie_io_functions_t functions = {readSource, nullptr, nullptr, nullptr};
        stream = fopencookie(source, "r", functions);
    }
    if (stream == nullptr)
        failFile(path, errno);
    return stream;
}

void closeSource(FILE *stream, Source *source) {
    fclose(stream);
    libc().close(source->fd);
}
