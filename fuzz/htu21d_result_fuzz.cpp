// Any 3 result bytes, any byte count the read may claim, for either measurement.
#include "diagnostics.h"
#include "htu21d_result.h"

#include <math.h>
#include <stdint.h>
#include <vector>

// The first byte steers the call: its top bit picks the quantity, its low seven bits the claimed
// count, so 0x82 means humidity with two bytes received.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    size_t received = data[0] & 0x7F;
    htu21d::Quantity quantity =
        (data[0] & 0x80) ? htu21d::Quantity::Humidity : htu21d::Quantity::Temperature;
    size_t bytes = size - 1 < htu21d::RESULT_SIZE ? size - 1 : htu21d::RESULT_SIZE;
    size_t valid = received < htu21d::RESULT_SIZE ? received : htu21d::RESULT_SIZE;
    std::vector<unsigned char> result(data + 1, data + 1 + (bytes < valid ? bytes : valid));
    // Input shorter than the claimed count is padded with zeros; the trimmed allocation lets
    // AddressSanitizer catch a read past the valid bytes.
    result.resize(valid);
    result.shrink_to_fit();

    // Outside both accepted ranges, so a success that never stores a value aborts too.
    const double untouched = -999.0;
    double value = untouched;
    Diagnostics diagnostics;
    int status = htu21d::readingFromResult(result.data(), received, quantity, &value);
    diagnostics.check(status != 0);
    if (status != 0) {
        if (value != untouched)
            abort();
        return 0;
    }
    bool inRange = quantity == htu21d::Quantity::Humidity ? value >= 0.0 && value <= 100.0
                                                          : value >= -40.0 && value <= 125.0;
    if (!isfinite(value) || !inRange)
        abort();
    return 0;
}
