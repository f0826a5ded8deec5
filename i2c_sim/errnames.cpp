/*
 * Turns errno names into numbers and back with glibc's strerrorname_np; the search by name tries 1
 * to 255 and gives 0 for an unknown name.
 */
#include "errnames.h"

#include <string.h>

namespace {

constexpr int ERRNO_MAX = 256; // past the last errno Linux defines

} // namespace

int errnoFromName(const char *name) {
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
