// htu21d: prints one HTU21D temperature and humidity reading as JSON.
#include "build_settings.h"
#include "htu21d.h"
#include "standard_streams.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Nine characters of "/dev/i2c-", up to nine digits and the terminating NUL.
constexpr size_t PATH_SIZE = 19;

} // namespace

int main() {
    char path[PATH_SIZE];
    snprintf(path, sizeof path, "/dev/i2c-%d", HTU21D_BUS_NUMBER);
    int bus = openStandardStreams() < 0 ? -1 : open(path, O_RDWR);
    if (bus < 0) {
        fprintf(stderr, "ERROR: Unable to access HTU21D sensor module: %s\n", strerror(errno));
        exit(-1);
    }
    double temperature = 0.0;
    double humidity = 0.0;
    // Humidity goes first, and its failure skips the temperature. Nothing is printed until both
    // are in, so a failed reading leaves no partial JSON.
    if (htu21d::getHumidity(bus, &humidity) < 0 || htu21d::getTemperature(bus, &temperature) < 0) {
        fputs("ERROR: HTU21D sensor module not found\n", stderr);
        exit(-1);
    }
    printf("{ ");
    printf("\"temperature\": %5.2f, ", temperature);
    printf("\"humidity\": %5.2f ", humidity);
    printf("}");
    // The printf results are not looked at, so a failed write can reach the exit status only
    // through this call.
    if (closeStandardOutput() < 0)
        exit(-1);
    return 0;
}
