// The table of the bus node's open descriptors: a few, so a fixed array searched in turn.
#include "bus/descriptors.h"

namespace {

constexpr int BUS_FDS_MAX = 16;

BusFd fds[BUS_FDS_MAX];
int fdCount = 0;

} // namespace

bool descriptorsFull() {
    return fdCount == BUS_FDS_MAX;
}

void descriptorAdd(const BusFd &fd) {
    fds[fdCount++] = fd;
}

BusFd *descriptorFind(int fd) {
    for (int i = 0; i < fdCount; ++i)
        if (fds[i].fd == fd)
            return &fds[i];
    return nullptr;
}

void descriptorRemove(BusFd *fd) {
    *fd = fds[--fdCount];
}

bool descriptorsAny() {
    return fdCount > 0;
}
