// Watched file descriptors and the I2C_SIM_FILE_FAULTS list of calls to fail or kill at.
#include "preload/watched_files.h"

#include "libc/errno_names.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int WATCHED_MAX = 16;
constexpr int FAULTS_MAX = 16;
constexpr size_t CALL_SIZE = 16;
constexpr size_t WORD_SIZE = 64;

struct Watched {
    int fd;
    char name[PATH_MAX];
};

struct Fault {
    char call[CALL_SIZE];
    int error;
    bool kill;
    long nth;  // the one call it applies to, counted from 1; 0 for every call
    long seen; // calls of this name made so far
};

Watched watched[WATCHED_MAX];
// The first watchedCount entries are the ones in use, in no particular order.
int watchedCount = 0;
Fault faults[FAULTS_MAX];
int faultCount = 0;

// The pointer is good only until the next forgetFile, which may move another entry into its place.
Watched *find(int fd) {
    for (int i = 0; i < watchedCount; ++i)
        if (watched[i].fd == fd)
            return &watched[i];
    return nullptr;
}

bool parseFault(const char *word) {
    const char *equals = strchr(word, '=');
    if (equals == nullptr || faultCount == FAULTS_MAX)
        return false;
    // Filled in place but counted only at the end, so a word refused halfway leaves no active
    // fault.
    Fault &fault = faults[faultCount];
    size_t length = static_cast<size_t>(equals - word);
    // The call name may have at most 15 characters, leaving room for the terminator.
    if (length == 0 || length >= sizeof fault.call)
        return false;
    memcpy(fault.call, word, length);
    fault.call[length] = '\0';
    char what[WORD_SIZE];
    snprintf(what, sizeof what, "%s", equals + 1);
    char *hash = strchr(what, '#');
    fault.nth = 0;
    fault.seen = 0;
    if (hash != nullptr) {
        char *end = nullptr;
        *hash = '\0';
        fault.nth = strtol(hash + 1, &end, 10);
        // Refuses "#" without digits, trailing text as in "#2x", and numbers below 1, since 0
        // already means every call.
        if (end == hash + 1 || *end != '\0' || fault.nth < 1)
            return false;
    }
    fault.kill = strcmp(what, "SIGKILL") == 0;
    // A result of 0 from errnoFromName is treated as an unknown name, which makes the word
    // malformed.
    fault.error = fault.kill ? 0 : errnoFromName(what);
    if (!fault.kill && fault.error == 0)
        return false;
    ++faultCount;
    return true;
}

} // namespace

bool watchedFilesStart(const char *list) {
    faultCount = 0;
    if (list == nullptr)
        return true;
    char word[WORD_SIZE];
    size_t length = 0;
    for (const char *at = list;; ++at) {
        // The terminator counts as a separator too, so the last word is parsed before the function
        // returns. Repeated separators give empty words, which are skipped.
        bool end = *at == '\0' || *at == ' ' || *at == ',';
        if (!end) {
            // Keeps one byte for the terminator, so a word has at most 63 characters.
            if (length + 1 >= sizeof word)
                return false;
            word[length++] = *at;
            continue;
        }
        word[length] = '\0';
        if (length > 0 && !parseFault(word))
            return false;
        length = 0;
        if (*at == '\0')
            return true;
    }
}

void watchFile(int fd, const char *name) {
    if (fd < 0 || watchedCount == WATCHED_MAX)
        return;
    // A number already in the table gets the new name instead of a second entry, so find has one
    // answer for each descriptor.
    Watched *entry = find(fd);
    if (entry == nullptr)
        entry = &watched[watchedCount++];
    entry->fd = fd;
    snprintf(entry->name, sizeof entry->name, "%s", name);
}

void forgetFile(int fd) {
    Watched *entry = find(fd);
    // The last entry fills the gap, which keeps the used part of the table contiguous without
    // shifting the others.
    if (entry != nullptr)
        *entry = watched[--watchedCount];
}

bool isWatchedFile(int fd) {
    // The count is tested first, so runs that watch nothing skip the search on every intercepted
    // call.
    return watchedCount > 0 && find(fd) != nullptr;
}

const char *watchedFileName(int fd) {
    Watched *entry = find(fd);
    return entry != nullptr ? entry->name : "?";
}

FileFault watchedFileFault(const char *call) {
    for (int i = 0; i < faultCount; ++i) {
        Fault &fault = faults[i];
        if (strcmp(fault.call, call) != 0)
            continue;
        // Counted before the comparison, so the first call is number 1. With "write=ENOSPC#3"
        // alone, the first two writes run, the third fails and the fourth runs again.
        ++fault.seen;
        if (fault.nth == 0 || fault.nth == fault.seen)
            return {fault.error, fault.kill};
    }
    return {0, false};
}

void openFlagNames(char *out, size_t size, int flags) {
    struct Flag {
        int bit;
        const char *name;
    };
    // O_TMPFILE includes O_DIRECTORY, and O_SYNC includes O_DSYNC: both are then named.
    static const Flag FLAGS[] = {
        {O_CREAT, "O_CREAT"},         {O_EXCL, "O_EXCL"},         {O_TRUNC, "O_TRUNC"},
        {O_APPEND, "O_APPEND"},       {O_NOFOLLOW, "O_NOFOLLOW"}, {O_TMPFILE, "O_TMPFILE"},
        {O_DIRECTORY, "O_DIRECTORY"}, {O_CLOEXEC, "O_CLOEXEC"},   {O_NONBLOCK, "O_NONBLOCK"},
        {O_NOCTTY, "O_NOCTTY"},       {O_SYNC, "O_SYNC"},         {O_DSYNC, "O_DSYNC"},
        {O_PATH, "O_PATH"},           {O_NOATIME, "O_NOATIME"}};
    // The access mode is a small number, not a set of bits, and O_RDONLY is 0, so it is masked out
    // and compared whole.
    int mode = flags & O_ACCMODE;
    int used = snprintf(out, size, "%s",
                        mode == O_RDONLY   ? "O_RDONLY"
                        : mode == O_WRONLY ? "O_WRONLY"
                                           : "O_RDWR");
    // A name is added only if all bits of its flag are set. snprintf returns the length it wanted,
    // so once the text is cut `used` reaches `size` and nothing more is appended.
    for (const Flag &flag : FLAGS)
        if ((flags & flag.bit) == flag.bit && used >= 0 && static_cast<size_t>(used) < size)
            used += snprintf(out + used, size - static_cast<size_t>(used), "|%s", flag.name);
}

// Matches the whole value, so a combination of flags, or one not listed, prints as "?".
const char *renameFlagsName(unsigned flags) {
    switch (flags) {
    case 0:
        return "0";
    case RENAME_EXCHANGE:
        return "RENAME_EXCHANGE";
    case RENAME_NOREPLACE:
        return "RENAME_NOREPLACE";
    default:
        return "?";
    }
}
