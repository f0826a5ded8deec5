// The EZO RTD's reply to "R": a status byte, then the reading as text.
#pragma once

#include <stddef.h>

namespace ezo_rtd {

constexpr size_t REPLY_SIZE = 32;

// Reads the first `received` bytes of `reply` (at most REPLY_SIZE count): 0 with the reading in
// *temperature, or -1 after printing one diagnostic line.
int parseReply(const unsigned char *reply, size_t received, double *temperature);

} // namespace ezo_rtd
