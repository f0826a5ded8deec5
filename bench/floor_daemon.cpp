// The least a daemon cycle can do: the same calls, the same line, the same files taking turns.
#include "floor.h"

#include <stdio.h>
#include <sys/stat.h>

// Publishes a reading about every two seconds by rotation: the line goes into the .2 file, which
// two swaps then bring under the output name, so that name's file is not the one being written.
int main() {
    int bus = open(EZORTD_BUS_PATH, O_RDWR);
    for (;;) {
        unsigned char reply[32];
        size_t received = floorEzoExchange(bus, reply, sizeof reply);
        char line[FLOOR_LINE_SIZE];
        size_t length = floorEzoLine(line, reply, received, " }\n");
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        fcntl(bus, F_OFD_SETLK, &lock);
        int dir = open(EZORTD_OUTPUT_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat directory;
        fstat(dir, &directory);
        struct statx look;
        const char *const names[] = {EZORTD_OUTPUT_NAME, EZORTD_OUTPUT_NAME ".1",
                                     EZORTD_OUTPUT_NAME ".2"};
        for (const char *name : names)
            statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_UID, &look);
        int fd =
            openat(dir, EZORTD_OUTPUT_NAME ".2", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        struct statx status;
        statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_NLINK | STATX_UID, &status);
        fcntl(fd, F_SETLEASE, F_WRLCK);
        pwrite(fd, line, length, 0);
        // The spare may hold an earlier, longer line, whose tail would otherwise stay behind a
        // shorter one.
        ftruncate(fd, static_cast<off_t>(length));
        fsync(fd);
        close(fd);
        // With A, B and the new D under the name, .1 and .2, this swap gives A, D, B and the next
        // D, A, B. A swap needs both names to exist; while one is missing, the plain rename moves
        // the file instead.
        if (renameat2(dir, EZORTD_OUTPUT_NAME ".2", dir, EZORTD_OUTPUT_NAME ".1",
                      RENAME_EXCHANGE) != 0)
            renameat(dir, EZORTD_OUTPUT_NAME ".2", dir, EZORTD_OUTPUT_NAME ".1");
        if (renameat2(dir, EZORTD_OUTPUT_NAME ".1", dir, EZORTD_OUTPUT_NAME, RENAME_EXCHANGE) != 0)
            renameat(dir, EZORTD_OUTPUT_NAME ".1", dir, EZORTD_OUTPUT_NAME);
        close(dir);
        lock.l_type = F_UNLCK;
        fcntl(bus, F_OFD_SETLK, &lock);
        sleep(1);
    }
}
