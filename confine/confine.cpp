#include "confine.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Rights of later Landlock versions than older kernel headers name; the numbers are the
// kernel's, which never change.
constexpr uint64_t REFER = 1ULL << 13;    // version 2: a file moved between directories
constexpr uint64_t TRUNCATE = 1ULL << 14; // version 3
constexpr uint64_t CHANGES = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                             LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                             LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                             LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                             LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;

// Every change to the file system that the running kernel's Landlock can refuse.
uint64_t changesKnownTo(long version) {
    uint64_t changes = CHANGES;
    if (version >= 2)
        changes |= REFER;
    if (version >= 3)
        changes |= TRUNCATE;
    return changes;
}

bool allowBeneath(int ruleset, int tree, uint64_t changes) {
    landlock_path_beneath_attr beneath = {};
    beneath.allowed_access = changes;
    beneath.parent_fd = tree;
    return syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) == 0;
}

} // namespace

int confineWrites(const char *tree) {
    long version =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (version < 1)
        return -1;
    int dir = open(tree, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    landlock_ruleset_attr attributes = {};
    attributes.handled_access_fs = changesKnownTo(version);
    int ruleset =
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
    // Without no_new_privs only a process with CAP_SYS_ADMIN may restrict itself.
    bool confined = ruleset >= 0 && allowBeneath(ruleset, dir, attributes.handled_access_fs) &&
                    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                    syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    if (ruleset >= 0)
        close(ruleset);
    close(dir);
    return confined ? 0 : -1;
}
