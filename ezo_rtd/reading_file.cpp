#include "reading_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Three files take turns under the reading's name. The one rewritten in place is always one
// that left the name before the last fsync, which put that departure on the disk (ext4 commits
// a file's fsync with everything journalled before it): so after a power cut the name never
// points at a half-written file, and no cycle allocates a new inode or block, except while
// something that is not ours holds a spare's name.
namespace {

constexpr size_t LINE_SIZE = 384;  // the longest %.3f of a double, and the braces
constexpr mode_t FILE_MODE = 0666; // narrowed by the umask, as fopen does
// Non-blocking, so that a FIFO planted at a spare's name fails at once instead of waiting for
// a reader with the directory locked.
constexpr int SPARE_FLAGS = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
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

// What stands at a spare's name and cannot be written as ours: a symlink, a FIFO, a directory,
// a file of another user's (a daemon once started by hand as root) or one the umask left
// read-only.
bool unusable(int error) {
    return error == ELOOP || error == ENXIO || error == EISDIR || error == EACCES ||
           error == EPERM || error == ETXTBSY;
}

// A plain file of our own, and open nowhere else: a write lease is granted only when no other
// process has the file open, so that a reader still holding it from when it was the reading
// never sees it rewritten. The lease goes with the descriptor's close.
bool oursAlone(int fd) {
    struct stat status = {};
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
           status.st_uid == geteuid() && fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
}

// Clears a name for a new file: a file or link is unlinked, an empty directory removed.
bool clearName(int dir, const char *name) {
    return unlinkat(dir, name, 0) == 0 || unlinkat(dir, name, AT_REMOVEDIR) == 0;
}

int openNewSpare(int dir, const char *name) {
    return openat(dir, name, SPARE_FLAGS | O_EXCL, FILE_MODE);
}

// Only a plain file of our own that nobody reads is rewritten in place; anything else at the
// spare's name is removed and made anew, never followed or written through (a hard link to
// another file), and a reader keeps the file it opened, whole. Says whether the name is held by
// what cannot be removed (a directory with files in it, a mount, another user's file in a
// sticky directory).
int openSpare(int dir, const char *name, bool *held) {
    int fd = openat(dir, name, SPARE_FLAGS, FILE_MODE);
    if (fd >= 0 && oursAlone(fd))
        return fd;
    if (fd >= 0)
        close(fd);
    else if (!unusable(errno))
        return -1;
    if (!clearName(dir, name)) {
        *held = errno != ENOENT;
        return -1;
    }
    return openNewSpare(dir, name);
}

// Writes the line, synced, and closes the file.
bool writeLine(int fd, const char *line, size_t length) {
    bool written = pwrite(fd, line, length, 0) == static_cast<ssize_t>(length) &&
                   ftruncate(fd, static_cast<off_t>(length)) == 0 && fsync(fd) == 0;
    return close(fd) == 0 && written;
}

bool writeSpare(int dir, const char *name, const char *line, size_t length, bool *held) {
    int fd = openSpare(dir, name, held);
    return fd >= 0 && writeLine(fd, line, length);
}

bool exchangeUnsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Swaps two names, or where one is missing or the file system cannot swap, renames the first
// over the second. Says whether the second name may be new, so that the caller can sync it.
int swapNames(int dir, const char *from, const char *to, bool *maybeNew) {
    if (renameat2(dir, from, dir, to, RENAME_EXCHANGE) == 0)
        return 0;
    int error = errno;
    if (error != ENOENT && !exchangeUnsupported(error))
        return -1;
    *maybeNew = true;
    return renameat(dir, from, dir, to);
}

// The new line moves from `next` to `previous`, and from there under the reading's name; the
// files they held move down a place. At every moment the file at `next` is one whose departure
// from the name this cycle's fsync has made durable, whenever the writer is killed.
int rotate(int dir, const Names &names) {
    bool previousNew = false;
    bool readingNew = false;
    if (swapNames(dir, names.next, names.previous, &previousNew) != 0 ||
        swapNames(dir, names.previous, names.reading, &readingNew) != 0)
        return -1;
    // A name just made is not on the card until its directory is.
    return readingNew && fsync(dir) != 0 ? -1 : 0;
}

// The next spare's name is held by what is not ours to clear: the line goes into a new file
// at the previous spare's name and moves up from there, one spare fewer. The file it replaces
// there is unlinked, never rewritten, so the name still never points at a half-written file.
int rotateAroundHeldSpare(int dir, const Names &names, const char *line, size_t length) {
    if (!clearName(dir, names.previous) && errno != ENOENT)
        return -1;
    int fd = openNewSpare(dir, names.previous);
    if (fd < 0 || !writeLine(fd, line, length))
        return -1;
    bool readingNew = false;
    if (swapNames(dir, names.previous, names.reading, &readingNew) != 0)
        return -1;
    return readingNew && fsync(dir) != 0 ? -1 : 0;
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
    bool held = false;
    if (lockDirectory(dir)) {
        if (writeSpare(dir, names.next, line, static_cast<size_t>(length), &held))
            result = rotate(dir, names);
        else if (held)
            result = rotateAroundHeldSpare(dir, names, line, static_cast<size_t>(length));
    }
    close(dir); // and with it the lock
    return result;
}
