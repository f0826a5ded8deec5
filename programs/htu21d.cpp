// htu21d: prints one HTU21D temperature and humidity reading as JSON.
#include "build_settings.h"
#include "htu21d_driver.h"
#include "open_bus.h"
#include "standard_streams.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main() {
    int bus = openBus(HTU21D_BUS_PATH);
    if (bus < 0) {
        fprintf(stderr, "ERROR: Unable to access HTU21D sensor module: %s\n", strerror(errno));
        exit(-1);
    }
    double temperature = 0.0;
    double humidity = 0.0;
    // Humidity is asked first, and if it fails the temperature is not asked at all. Either failure
    // ends the program before any JSON is printed.
    if (htu21d::getHumidity(bus, &humidity) < 0 || htu21d::getTemperature(bus, &temperature) < 0) {
        fputs("ERROR: HTU21D sensor module not found\n", stderr);
        exit(-1);
    }
    printf("{ ");
    // Padded to five characters: 7.5 gives a blank and 7.50, which JSON allows.
    printf("\"temperature\": %5.2f, ", temperature);
    printf("\"humidity\": %5.2f ", humidity);
    printf("}");
    // A negative result ends with -1, seen by a shell as 255.
    if (closeStandardOutput() < 0)
        exit(-1);
    return 0;
}
