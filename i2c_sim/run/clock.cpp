// The run's clock, shared by its processes: a virtual count of microseconds, or the monotonic
// clock since the run began.
#include "run/clock.h"

#include "libc/functions.h"
#include "run/shared_state.h"

#include <errno.h>

namespace {

bool isVirtual = true;

int64_t realMonotonicUs() {
    struct timespec now = {};
    libc().clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * US_PER_S + now.tv_nsec / NS_PER_US;
}

int64_t realStart() {
    return __atomic_load_n(&sharedState().clockStart, __ATOMIC_RELAXED);
}

} // namespace

// The clock starts with the run's first process; the others go on from where it is.
void clockStart(bool virtualTime) {
    isVirtual = virtualTime;
    int64_t unset = 0;
    __atomic_compare_exchange_n(&sharedState().clockStart, &unset, realMonotonicUs(), false,
                                __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

bool clockIsVirtual() {
    return isVirtual;
}

int64_t clockNow() {
    if (isVirtual)
        return __atomic_load_n(&sharedState().virtualNow, __ATOMIC_RELAXED);
    return realMonotonicUs() - realStart();
}

void clockWait(int64_t us) {
    if (us <= 0)
        return;
    if (isVirtual) {
        __atomic_add_fetch(&sharedState().virtualNow, us, __ATOMIC_RELAXED);
        return;
    }
    struct timespec left = {static_cast<time_t>(us / US_PER_S),
                            static_cast<long>(us % US_PER_S * NS_PER_US)};
    while (libc().nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

struct timespec clockMonotonic() {
    int64_t us = realStart() + clockNow();
    return {static_cast<time_t>(us / US_PER_S), static_cast<long>(us % US_PER_S * NS_PER_US)};
}
