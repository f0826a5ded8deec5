// ezortd_daemon: reads the EZO RTD forever and keeps the latest reading in a one-line JSON file.
#include "build_settings.h"
#include "ezortd.h"
#include "reading_file.h"
#include "standard_streams.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace {

constexpr unsigned PAUSE_S = 1;
constexpr char OUTPUT_PATH[] = EZORTD_OUTPUT_PATH;
// One fixed name beside the output, so that a file left by a killed run is found again.
constexpr char TEMPORARY_PATH[] = EZORTD_OUTPUT_PATH ".tmp";

} // namespace

int main() {
    openStandardStreams();
    int bus = open(EZORTD_BUS_PATH, O_RDWR);
    if (bus < 0) {
        perror("open");
        return -1;
    }
    for (;;) {
        double temperature;
        if (getTemperature(bus, &temperature) == 0)
            writeReadingFile(OUTPUT_PATH, TEMPORARY_PATH, temperature);
        sleep(PAUSE_S);
    }
}
