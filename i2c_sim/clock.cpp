/*
 * Keeps the run's time in microseconds, either virtual, moved on only by clockWait, or real,
 * measured from clockStart on the monotonic clock. clockStart comes first, because it picks the
 * mode and takes the starting point that clockMonotonic adds to clockNow in both modes.
 */
#include "clock.h"

#include "real.h"

#include <errno.h>

namespace {

constexpr int64_t US_PER_S = 1000000;
constexpr int64_t NS_PER_US = 1000;

bool isVirtual = true;
int64_t virtualNow = 0;
int64_t realStart = 0;

int64_t realMonotonicUs() {
    struct timespec now = {};
    real().clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * US_PER_S + now.tv_nsec / NS_PER_US;
}

} // namespace

void clockStart(bool virtualTime) {
    isVirtual = virtualTime;
    realStart = realMonotonicUs();
}

bool clockIsVirtual() {
    return isVirtual;
}

int64_t clockNow() {
    return isVirtual ? virtualNow : realMonotonicUs() - realStart;
}

void clockWait(int64_t us) {
    if (us <= 0)
        return;
    if (isVirtual) {
        virtualNow += us;
        return;
    }
    // 1500000 us becomes 1 s and 500000000 ns.
    struct timespec left = {static_cast<time_t>(us / US_PER_S),
                            static_cast<long>(us % US_PER_S * NS_PER_US)};
    // nanosleep writes back the time left, so a wait cut short by a signal resumes for the
    // remainder only.
    while (real().nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

struct timespec clockMonotonic() {
    int64_t us = realStart + clockNow();
    return {static_cast<time_t>(us / US_PER_S), static_cast<long>(us % US_PER_S * NS_PER_US)};
}
