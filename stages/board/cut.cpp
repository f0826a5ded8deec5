// The power cut inside an unpack, preloaded into the unattended run: where dpkg is about to
// rename one of the package's programs into place (/usr/bin/PROGRAM.dpkg-new, its unpack
// written but not yet put in place), the board is powered off at once, nothing synced or
// unmounted, and the renaming process waits for the end. Every other rename goes through.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr char programs_dir[] = "/usr/bin/";
constexpr char unpacked_suffix[] = ".dpkg-new";

bool is_unpacked_program(const char *path) {
    if (path == nullptr || std::strncmp(path, programs_dir, sizeof programs_dir - 1) != 0) {
        return false;
    }
    const size_t length = std::strlen(path);
    const size_t suffix_length = sizeof unpacked_suffix - 1;
    return length > sizeof programs_dir - 1 + suffix_length &&
           std::strcmp(path + length - suffix_length, unpacked_suffix) == 0;
}

// Returns only where the board could not be powered off: the rename then goes through, and the
// check says that no cut came.
void cut() {
    const int fd = open("/proc/sysrq-trigger", O_WRONLY);
    if (fd < 0) {
        return;
    }
    if (write(fd, "o", 1) != 1) {
        close(fd);
        return;
    }
    for (;;) {
        pause();
    }
}

} // namespace

extern "C" int rename(const char *from, const char *to) {
    if (is_unpacked_program(from)) {
        cut();
    }
    using rename_fn = int (*)(const char *, const char *);
    auto next = reinterpret_cast<rename_fn>(dlsym(RTLD_NEXT, "rename"));
    return next(from, to);
}

extern "C" int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    if (is_unpacked_program(from)) {
        cut();
    }
    using renameat_fn = int (*)(int, const char *, int, const char *);
    auto next = reinterpret_cast<renameat_fn>(dlsym(RTLD_NEXT, "renameat"));
    return next(from_dir, from, to_dir, to);
}
