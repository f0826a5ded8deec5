// The HTU21D's 3-byte result: a 16-bit code with two status bits, then its CRC-8.
#pragma once

#include <stddef.h>

namespace htu21d {

constexpr size_t RESULT_SIZE = 3;

enum class Quantity { Humidity, Temperature };

// Checks the first `received` bytes of `result` and converts them: 0 with the value in *value
// (%RH limited to 0-100, or degrees Celsius), or -1 after printing one diagnostic line.
int readingFromResult(const unsigned char *result, size_t received, Quantity quantity,
                      double *value);

} // namespace htu21d
