// The EZO RTD's reply to "R": a status byte, then the reading as text.
#pragma once

#include <stddef.h>

constexpr size_t EZORTD_REPLY_SIZE = 32;

// Reads the first `received` bytes of `reply` (at most EZORTD_REPLY_SIZE count): 0 with the
// reading in *temperature, or -1 after printing one diagnostic line.
int parseReply(const unsigned char *reply, size_t received, double *temperature);
