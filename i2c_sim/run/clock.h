// The bus's clock: virtual by default, so that waits cost nothing, or real on request.
#pragma once

#include <stdint.h>
#include <time.h>

constexpr int64_t US_PER_S = 1000000;
constexpr int64_t NS_PER_US = 1000;

void clockStart(bool virtualTime);
bool clockIsVirtual();
// Microseconds since the run's first process started.
int64_t clockNow();
// Lets `us` microseconds pass: at once on the virtual clock, for real otherwise.
void clockWait(int64_t us);
// What clock_gettime reports for a monotonic clock.
struct timespec clockMonotonic();
