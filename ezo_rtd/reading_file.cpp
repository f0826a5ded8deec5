#include "reading_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Three files take turns under the reading's name. The one rewritten in place is always the one
// that left the name two cycles ago: every cycle's fsync has since made that departure durable,
// so after a power cut the name never points at a half-written file, and no cycle allocates a
// new inode or block.
namespace {

constexpr size_t LINE_SIZE = 384;  // the longest %.3f of a double, and the braces
constexpr mode_t FILE_MODE = 0666; // narrowed by the umask, as fopen does
constexpr int SPARE_FLAGS = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
constexpr char PREVIOUS_SUFFIX[] = ".1"; // the reading one cycle back
constexpr char NEXT_SUFFIX[] = ".2";     // two cycles back: the one to rewrite

struct Names {
    const char *reading;
    char previous[NAME_MAX + 1];
    char next[NAME_MAX + 1];
};

bool nameSpares(const char *name, Names *names) {
    names->reading = name;
    int previous = snprintf(names->previous, sizeof names->previous, "%s%s", name, PREVIOUS_SUFFIX);
    int next = snprintf(names->next, sizeof names->next, "%s%s", name, NEXT_SUFFIX);
    return previous > 0 && static_cast<size_t>(previous) < sizeof names->previous && next > 0 &&
           static_cast<size_t>(next) < sizeof names->next;
}

// Two writers must not rotate the same files at once. One that finds the other at work leaves
// it the cycle: its reading is as new. Where locks are not kept at all, it goes on unguarded.
bool lockDirectory(int dir) {
    return flock(dir, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

// Only a plain file of our own is rewritten in place: anything else planted at the spare's
// name (a symlink, a hard link to another file) is removed, never followed or written through.
int openSpare(int dir, const char *name) {
    int fd = openat(dir, name, SPARE_FLAGS, FILE_MODE);
    struct stat status = {};
    if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1)
        return fd;
    if (fd >= 0)
        close(fd);
    else if (errno != ELOOP)
        return -1;
    unlinkat(dir, name, 0);
    return openat(dir, name, SPARE_FLAGS | O_EXCL, FILE_MODE);
}

bool writeSpare(int dir, const char *name, const char *line, size_t length) {
    int fd = openSpare(dir, name);
    if (fd < 0)
        return false;
    bool written = pwrite(fd, line, length, 0) == static_cast<ssize_t>(length) &&
                   ftruncate(fd, static_cast<off_t>(length)) == 0 && fsync(fd) == 0;
    return close(fd) == 0 && written;
}

bool exchangeUnsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Puts the new line under the reading's name; the file it replaces moves down to `previous`,
// and the one that was there to `next`, to be rewritten a cycle later.
int rotate(int dir, const Names &names) {
    if (renameat2(dir, names.next, dir, names.reading, RENAME_EXCHANGE) != 0) {
        int error = errno;
        if (error != ENOENT && !exchangeUnsupported(error))
            return -1;
        if (renameat(dir, names.next, dir, names.reading) != 0)
            return -1;
        // A name just made is not on the card until its directory is.
        return error == ENOENT && fsync(dir) != 0 ? -1 : 0;
    }
    // The file that just left the name must not stay at `next`, to be rewritten too soon.
    if (renameat2(dir, names.next, dir, names.previous, RENAME_EXCHANGE) != 0 &&
        renameat(dir, names.next, dir, names.previous) != 0)
        unlinkat(dir, names.next, 0);
    return 0;
}

} // namespace

int writeReadingFile(const char *directory, const char *name, double temperature) {
    char line[LINE_SIZE];
    int length = snprintf(line, sizeof line, "{ \"temperature\": %.3f }\n", temperature);
    Names names;
    if (length < 0 || static_cast<size_t>(length) >= sizeof line || !nameSpares(name, &names))
        return -1;
    int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    int result = -1;
    if (lockDirectory(dir) && writeSpare(dir, names.next, line, static_cast<size_t>(length)))
        result = rotate(dir, names);
    close(dir); // and with it the lock
    return result;
}
