#include "errnames.h"

#include <errno.h>
#include <string.h>

namespace {

struct ErrnoName {
    int error;
    const char *name;
};

// The errors a bus, a device node or its descriptor can plausibly give.
constexpr ErrnoName ERRNO_NAMES[] = {
    {EPERM, "EPERM"},         {ENOENT, "ENOENT"},
    {EINTR, "EINTR"},         {EIO, "EIO"},
    {ENXIO, "ENXIO"},         {EBADF, "EBADF"},
    {EAGAIN, "EAGAIN"},       {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"},       {EFAULT, "EFAULT"},
    {EBUSY, "EBUSY"},         {ENODEV, "ENODEV"},
    {EINVAL, "EINVAL"},       {EMFILE, "EMFILE"},
    {ENOTTY, "ENOTTY"},       {ENOSPC, "ENOSPC"},
    {EPROTO, "EPROTO"},       {EOPNOTSUPP, "EOPNOTSUPP"},
    {ETIMEDOUT, "ETIMEDOUT"}, {EREMOTEIO, "EREMOTEIO"},
    {ESHUTDOWN, "ESHUTDOWN"}, {ENOLCK, "ENOLCK"},
};

} // namespace

int errnoFromName(const char *name) {
    for (const ErrnoName &entry : ERRNO_NAMES)
        if (strcmp(entry.name, name) == 0)
            return entry.error;
    return 0;
}

const char *errnoName(int error) {
    for (const ErrnoName &entry : ERRNO_NAMES)
        if (entry.error == error)
            return entry.name;
    return nullptr;
}
