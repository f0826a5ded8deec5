// errno names both ways, as the C library spells them.
#include "libc/errno_names.h"

#include <errno.h>
#include <string.h>

namespace {

constexpr int ERRNO_MAX = 256; // past the last errno Linux defines

} // namespace

int errnoFromName(const char *name) {
    // Names the C library gives to numbers it names otherwise.
    if (strcmp(name, "EWOULDBLOCK") == 0)
        return EWOULDBLOCK;
    if (strcmp(name, "EDEADLOCK") == 0)
        return EDEADLOCK;
    for (int error = 1; error < ERRNO_MAX; ++error) {
        const char *known = strerrorname_np(error);
        if (known != nullptr && strcmp(known, name) == 0)
            return error;
    }
    return 0;
}

const char *errnoName(int error) {
    return strerrorname_np(error);
}
