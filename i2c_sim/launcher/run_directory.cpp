// The run directory, made before the program starts and removed after it ends.
#include "launcher/run_directory.h"

#include "run/settings.h"
#include "run/shared_state.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

bool makeRunDirectory(char *dir, size_t size) {
    dir[0] = '\0';
    const char *given = getenv(SETTING_DIR);
    if (given != nullptr && *given != '\0')
        return true;
    const char *tmp = getenv("TMPDIR");
    snprintf(dir, size, "%s/i2c-sim.XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (mkdtemp(dir) == nullptr) {
        perror("i2c-sim: mkdtemp");
        return false;
    }
    setenv(SETTING_DIR, dir, 1);
    return true;
}

// Empty: the first process sizes it, which zero-fills it, the state at power-on.
bool makeStateFile(const char *dir) {
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/%s", dir, SHARED_STATE_FILE) >=
        static_cast<int>(sizeof path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// The run directory holds only what the preload layer made in it.
void removeRunDirectory(const char *dir) {
    if (dir[0] == '\0')
        return;
    if (DIR *entries = opendir(dir)) {
        while (struct dirent *entry = readdir(entries))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                unlinkat(dirfd(entries), entry->d_name, 0);
        closedir(entries);
    }
    rmdir(dir);
}
