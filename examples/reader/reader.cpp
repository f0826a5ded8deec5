// How an application reads ezortd_daemon's file: it prints the temperature of each new reading,
// one a line. The file is opened by its path for each reading and closed at once: the daemon
// puts a new file under the name every cycle (renameat2 with RENAME_EXCHANGE), so a file kept
// open, or watched itself, would soon be an old one.
//   ezortd-reader watch FILE   learns of each reading from an inotify watch on FILE's directory
//   ezortd-reader poll FILE    looks at FILE's modification time every second
// Either way it waits for a directory that is not there, or is removed, to be there again.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t LINE_SIZE = 512; // the daemon's line is at most 334 bytes
constexpr size_t EVENTS_SIZE = 64 * (sizeof(struct inotify_event) + NAME_MAX + 1);
constexpr unsigned POLL_SECONDS = 1; // the daemon writes a reading about every two seconds
constexpr uint32_t WATCHED = IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
// The watch is gone, or follows the directory away from its path.
constexpr uint32_t LOST = IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED;

// The file a reading came in: another inode, or the same one rewritten at another time.
struct Seen {
    ino_t inode = 0;
    struct timespec modified = {-1, 0};
};

bool same(const struct stat &status, const Seen &seen) {
    return status.st_ino == seen.inode && status.st_mtim.tv_sec == seen.modified.tv_sec &&
           status.st_mtim.tv_nsec == seen.modified.tv_nsec;
}

// Opens the file by its path, and prints its reading unless it was printed before. No file is
// no reading yet (a data directory just made, or a tmpfs after a boot). False only when
// standard output fails.
bool printNewReading(const char *path, Seen *seen) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            perror(path);
        return true;
    }
    struct stat status = {};
    if (fstat(fd, &status) != 0) {
        perror(path);
        close(fd);
        return true;
    }
    if (same(status, *seen)) {
        close(fd); // printed already
        return true;
    }
    char line[LINE_SIZE];
    ssize_t length = read(fd, line, sizeof line - 1);
    int error = errno;
    close(fd);
    if (length < 0) {
        errno = error;
        perror(path);
        return true;
    }
    line[length] = '\0';
    seen->inode = status.st_ino;
    seen->modified = status.st_mtim;
    double temperature = 0;
    if (sscanf(line, "{ \"temperature\": %lf }", &temperature) != 1) {
        fprintf(stderr, "%s: not a reading\n", path);
        return true;
    }
    return printf("%.3f\n", temperature) > 0 && fflush(stdout) == 0;
}

// The file's directory: "." for a bare name, "/" for a file at the root.
bool directoryOf(const char *path, char *directory, size_t size) {
    const char *slash = strrchr(path, '/');
    int length = slash == nullptr ? snprintf(directory, size, ".")
                 : slash == path
                     ? snprintf(directory, size, "/")
                     : snprintf(directory, size, "%.*s", static_cast<int>(slash - path), path);
    return length > 0 && static_cast<size_t>(length) < size;
}

// The watch on the directory, added once it is there (a look every second until then): a
// directory not made yet, or removed, is waited for, never given up on.
int watchDirectory(int fd, const char *directory) {
    for (;;) {
        int watch = inotify_add_watch(fd, directory, WATCHED);
        if (watch >= 0 || (errno != ENOENT && errno != ENOTDIR)) {
            if (watch < 0)
                perror(directory);
            return watch;
        }
        sleep(POLL_SECONDS);
    }
}

// A watch holds the directory itself, not its path: once that is moved or removed, the path is
// watched anew when a directory is there again.
int watchReadings(const char *path) {
    char directory[PATH_MAX];
    if (!directoryOf(path, directory, sizeof directory)) {
        fprintf(stderr, "%s: path too long\n", path);
        return 1;
    }
    const char *slash = strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        perror("inotify_init1");
        return 1;
    }
    int watch = watchDirectory(fd, directory);
    if (watch < 0)
        return 1;
    // The reading there now, read once the watch is in place so that none is missed.
    Seen seen;
    if (!printNewReading(path, &seen))
        return 1;
    alignas(struct inotify_event) char events[EVENTS_SIZE];
    for (;;) {
        ssize_t got = read(fd, events, sizeof events);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            perror("inotify read");
            return 1;
        }
        bool renewed = false;
        bool lost = false;
        for (char *at = events; at < events + got;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(at);
            at += sizeof(struct inotify_event) + event->len;
            // Events lost to a full queue may have held the name's.
            if ((event->mask & IN_Q_OVERFLOW) != 0)
                renewed = true;
            if (event->wd != watch)
                continue; // a watch given up before
            lost = lost || (event->mask & LOST) != 0;
            renewed = renewed || (event->len > 0 && strcmp(event->name, name) == 0);
        }
        if (lost) {
            fprintf(stderr, "%s: the directory was moved or removed; waiting for it\n", directory);
            inotify_rm_watch(fd, watch);
            watch = watchDirectory(fd, directory);
            if (watch < 0)
                return 1;
            renewed = true;
        }
        if (renewed && !printNewReading(path, &seen))
            return 1;
    }
}

int pollReadings(const char *path) {
    Seen seen;
    for (;;) {
        struct stat status = {};
        bool changed = stat(path, &status) == 0 && !same(status, seen);
        if (changed && !printNewReading(path, &seen))
            return 1;
        sleep(POLL_SECONDS);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "watch") == 0)
        return watchReadings(argv[2]);
    if (argc == 3 && strcmp(argv[1], "poll") == 0)
        return pollReadings(argv[2]);
    fprintf(stderr, "usage: ezortd-reader watch|poll FILE\n");
    return 2;
}
