// The I2C_SIM_MAP table: a path, or one below it, rewritten to the place it stands for.
#include "preload/mapped_paths.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr int MAPPINGS_MAX = 8;

struct Mapping {
    char from[PATH_MAX];
    char to[PATH_MAX];
};

Mapping mappings[MAPPINGS_MAX];
int mappingCount = 0;

bool copyPart(char *out, size_t size, const char *begin, const char *end) {
    // Refuses an empty part and one that would not fit with its terminator.
    size_t length = static_cast<size_t>(end - begin);
    if (length == 0 || length >= size)
        return false;
    memcpy(out, begin, length);
    out[length] = '\0';
    return true;
}

// `path` is `from` itself or lies below it.
const char *rest(const char *path, const char *from) {
    size_t length = strlen(from);
    // The match must end at a path boundary: "/data" covers "/data" and "/data/x", with "/x" as
    // the rest, but not "/database".
    if (strncmp(path, from, length) != 0 || (path[length] != '\0' && path[length] != '/'))
        return nullptr;
    return path + length;
}

} // namespace

bool mappedPathsStart(const char *map) {
    mappingCount = 0;
    if (map == nullptr)
        return true;
    for (const char *at = map; *at != '\0';) {
        const char *end = strchr(at, ':');
        if (end == nullptr)
            end = at + strlen(at);
        // The search stops at this pair's end, so a missing '=' is not made up for by the next
        // pair's. The first '=' splits; later ones belong to the target.
        const char *equals =
            static_cast<const char *>(memchr(at, '=', static_cast<size_t>(end - at)));
        if (mappingCount == MAPPINGS_MAX || equals == nullptr)
            return false;
        Mapping &mapping = mappings[mappingCount];
        if (!copyPart(mapping.from, sizeof mapping.from, at, equals) ||
            !copyPart(mapping.to, sizeof mapping.to, equals + 1, end))
            return false;
        ++mappingCount;
        // A ':' at the very end is accepted, as the loop then stops at the terminator.
        at = *end == ':' ? end + 1 : end;
    }
    return true;
}

const char *mappedPath(const char *path, char *buffer, size_t size, bool *mapped) {
    *mapped = false;
    if (path == nullptr)
        return path;
    // The first matching pair in the list wins, so a narrower path must be listed before a wider
    // one.
    for (int i = 0; i < mappingCount; ++i) {
        const char *tail = rest(path, mappings[i].from);
        if (tail == nullptr)
            continue;
        int length = snprintf(buffer, size, "%s%s", mappings[i].to, tail);
        // A result that does not fit is not used cut short; the path stays unmapped.
        if (length < 0 || static_cast<size_t>(length) >= size)
            return path;
        *mapped = true;
        return buffer;
    }
    return path;
}
