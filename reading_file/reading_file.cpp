#include "reading_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

// Three files take turns under the reading's name. The one rewritten in place is always one
// that left the name before the last fsync, which put that departure on the disk (ext4 commits
// a file's fsync with everything journalled before it): so after a power cut the name never
// points at a half-written file, and no cycle allocates a new inode or block, except while
// something that is not ours holds a spare's name.
namespace {

#ifndef STATX_ATTR_MOUNT_ROOT
constexpr unsigned long long STATX_ATTR_MOUNT_ROOT = 0x2000; // Linux 5.8's, for older headers
#endif

constexpr size_t LINE_SIZE = 384;  // the longest %.3f of a double, and the braces
constexpr mode_t FILE_MODE = 0666; // narrowed by the umask, as fopen does
// Non-blocking, so that a FIFO planted at a spare's name fails at once instead of waiting for
// a reader with the writers' lock held.
constexpr int SPARE_FLAGS = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// A file with no name, linked in once whole, where no spare's name is free.
constexpr int NAMELESS_FLAGS = O_WRONLY | O_TMPFILE | O_CLOEXEC;
constexpr size_t FD_PATH_SIZE = 32;      // "/proc/self/fd/" and a descriptor's digits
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

// Two writers must not rotate the same files at once. They keep apart with a lock that only
// they take: one on the bus node they share, of the open-file-description kind, which the
// exchanges' flock on that node leaves alone. The data directory is its application's, and any
// lock a reader takes on it is none of the writers' business. One that finds the other at work
// leaves it the cycle: its reading is as new. Where such locks are not kept, it goes on
// unguarded.
int setWritersLock(int guard, int type) {
    struct flock lock = {};
    lock.l_type = static_cast<short>(type);
    lock.l_whence = SEEK_SET; // and a length of 0: the whole node
    return fcntl(guard, F_OFD_SETLK, &lock);
}

bool lockWriters(int guard) {
    return setWritersLock(guard, F_WRLCK) == 0 || (errno != EAGAIN && errno != EACCES);
}

bool mountRoot(const struct statx &status) {
    return (status.stx_attributes_mask & status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The sticky bit keeps a file its owner's and the directory owner's: not the writer's to
// remove or rename, even as root.
bool keptBySticky(const struct stat &directory, uid_t owner) {
    uid_t self = geteuid();
    return (directory.st_mode & S_ISVTX) != 0 && owner != self && directory.st_uid != self;
}

enum class Found { Missing, Usable, Held };

// What stands at a name: nothing, what the writer may use or clear, or what it may neither
// clear nor move (a mount, a directory with something in it, another user's file under the
// sticky bit), which is left where it is and gone round. An empty directory is removed.
Found look(int dir, const struct stat &directory, const char *name) {
    struct statx status = {};
    if (statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_UID, &status) !=
        0)
        return errno == ENOENT ? Found::Missing : Found::Usable;
    if (mountRoot(status) || keptBySticky(directory, status.stx_uid))
        return Found::Held;
    if (!S_ISDIR(status.stx_mode))
        return Found::Usable;
    if (unlinkat(dir, name, AT_REMOVEDIR) == 0)
        return Found::Missing;
    return errno == ENOENT ? Found::Missing : Found::Held;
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
    struct statx status = {};
    return statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_NLINK | STATX_UID, &status) == 0 &&
           S_ISREG(status.stx_mode) && status.stx_nlink == 1 && status.stx_uid == geteuid() &&
           !mountRoot(status) && fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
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
// what cannot be removed and that looking at it did not show (an immutable file, say).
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

// Writes the line, synced.
bool fill(int fd, const char *line, size_t length) {
    return pwrite(fd, line, length, 0) == static_cast<ssize_t>(length) &&
           ftruncate(fd, static_cast<off_t>(length)) == 0 && fsync(fd) == 0;
}

// Writes the line, synced, and closes the file.
bool writeLine(int fd, const char *line, size_t length) {
    bool written = fill(fd, line, length);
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

// One spare's name is held by what is not ours to clear: the line goes into a new file at the
// other and is renamed over the reading, one spare fewer. The file it replaces at the spare is
// unlinked, never rewritten, so the name still never points at a half-written file; and no file
// that has just left the name is left at a spare, where a later cycle might rewrite it in place
// before that departure is on the disk.
int replaceThroughSpare(int dir, const char *spare, const Names &names, bool readingMissing,
                        const char *line, size_t length) {
    if (!clearName(dir, spare) && errno != ENOENT)
        return -1;
    int fd = openNewSpare(dir, spare);
    if (fd < 0 || !writeLine(fd, line, length) || renameat(dir, spare, dir, names.reading) != 0)
        return -1;
    return readingMissing && fsync(dir) != 0 ? -1 : 0;
}

// Both spares' names are held: the line goes into a file with no name yet, synced, which is
// then linked under the reading's name in place of the file there. For that moment there is
// no file, the one cycle that can leave none; and none is unlinked before the new one is sure
// to be linkable.
int replaceWithoutSpare(int dir, const Names &names, bool readingMissing, const char *line,
                        size_t length) {
    int fd = openat(dir, ".", NAMELESS_FLAGS, FILE_MODE);
    if (fd < 0)
        return -1;
    char path[FD_PATH_SIZE];
    int made = snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    struct stat status = {};
    bool linkable = made > 0 && static_cast<size_t>(made) < sizeof path && stat(path, &status) == 0;
    bool placed = linkable && fill(fd, line, length) &&
                  (readingMissing || unlinkat(dir, names.reading, 0) == 0 || errno == ENOENT) &&
                  linkat(AT_FDCWD, path, dir, names.reading, AT_SYMLINK_FOLLOW) == 0 &&
                  fsync(dir) == 0;
    return close(fd) == 0 && placed ? 0 : -1;
}

// A name held at the reading's own place is left to its holder, and the readings come back
// once it is gone. Around held spares' names the line takes one spare fewer, or none.
int writeCycle(int dir, const Names &names, const char *line, size_t length) {
    struct stat directory = {};
    if (fstat(dir, &directory) != 0)
        return -1;
    Found reading = look(dir, directory, names.reading);
    if (reading == Found::Held)
        return -1;
    bool readingMissing = reading == Found::Missing;
    bool previousHeld = look(dir, directory, names.previous) == Found::Held;
    bool nextHeld = look(dir, directory, names.next) == Found::Held;
    if (!previousHeld && !nextHeld) {
        if (writeSpare(dir, names.next, line, length, &nextHeld))
            return rotate(dir, names);
        if (!nextHeld)
            return -1;
    }
    if (!previousHeld || !nextHeld)
        return replaceThroughSpare(dir, nextHeld ? names.previous : names.next, names,
                                   readingMissing, line, length);
    return replaceWithoutSpare(dir, names, readingMissing, line, length);
}

} // namespace

int writeReadingFile(int guard, const char *directory, const char *name, double temperature) {
    char line[LINE_SIZE];
    int length = snprintf(line, sizeof line, "{ \"temperature\": %.3f }\n", temperature);
    Names names;
    if (length < 0 || static_cast<size_t>(length) >= sizeof line || !nameSpares(name, &names) ||
        !lockWriters(guard))
        return -1;
    int result = -1;
    int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        result = writeCycle(dir, names, line, static_cast<size_t>(length));
        close(dir);
    }
    setWritersLock(guard, F_UNLCK);
    return result;
}
