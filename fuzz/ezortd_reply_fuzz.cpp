// Any reply of 0 to 32 bytes, with any byte count the read may claim.
#include "diagnostics.h"
#include "ezortd_reply.h"

#include <math.h>
#include <stdint.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    size_t received = data[0];
    size_t bytes = size - 1 < ezo_rtd::REPLY_SIZE ? size - 1 : ezo_rtd::REPLY_SIZE;
    // Exactly as many bytes as may be read, so that AddressSanitizer sees a read past them.
    size_t valid = received < ezo_rtd::REPLY_SIZE ? received : ezo_rtd::REPLY_SIZE;
    std::vector<unsigned char> reply(data + 1, data + 1 + (bytes < valid ? bytes : valid));
    reply.resize(valid);
    reply.shrink_to_fit();

    const double untouched = 12345.678;
    double temperature = untouched;
    Diagnostics diagnostics;
    int result = ezo_rtd::parseReply(reply.data(), received, &temperature);
    diagnostics.check(result != 0);
    if (result == 0 ? !isfinite(temperature) : temperature != untouched)
        abort();
    return 0;
}
