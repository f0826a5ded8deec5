// ezortd: prints one EZO RTD temperature reading as JSON.
#include "build_settings.h"
#include "ezortd_driver.h"
#include "open_bus.h"
#include "standard_streams.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

int main() {
    int bus = openBus(EZORTD_BUS_PATH);
    if (bus < 0) {
        fprintf(stderr, "ERROR: Unable to access EZO RTD: %s\n", strerror(errno));
        return -1;
    }
    double temperature = 0.0;
    // Nothing is printed until the reading has succeeded, so a failure leaves standard output
    // empty.
    if (ezo_rtd::getTemperature(bus, &temperature) < 0) {
        fputs("ERROR: Failed to read temperature\n", stderr);
        return -1;
    }
    printf("{ ");
    // Three decimals: 25.1 is printed as 25.100.
    printf("\"temperature\": %.3f ", temperature);
    printf("}");
    // The close's result becomes the exit status, as the printf results go unchecked.
    return closeStandardOutput();
}
