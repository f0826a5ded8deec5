// ezortd: prints one EZO RTD temperature reading as JSON.
#include "build_settings.h"
#include "ezortd.h"
#include "standard_streams.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

// Standard output stays empty unless the reading succeeds; the earlier returns of -1 reach a shell
// as status 255.
int main() {
    int bus = openStandardStreams() < 0 ? -1 : open(EZORTD_BUS_PATH, O_RDWR);
    if (bus < 0) {
        fprintf(stderr, "ERROR: Unable to access EZO RTD: %s\n", strerror(errno));
        return -1;
    }
    double temperature = 0.0;
    if (ezo_rtd::getTemperature(bus, &temperature) < 0) {
        fputs("ERROR: Failed to read temperature\n", stderr);
        return -1;
    }
    printf("{ ");
    printf("\"temperature\": %.3f ", temperature);
    printf("}");
    // Buffered text may meet its write error only here, so this result has to be the exit status.
    return closeStandardOutput();
}
