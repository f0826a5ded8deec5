// ezortd_daemon: reads the EZO RTD forever and keeps the latest reading in a one-line JSON file.
#include "build_settings.h"
#include "confine.h"
#include "ezortd.h"
#include "reading_file.h"
#include "standard_streams.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

namespace {

constexpr unsigned PAUSE_S = 1;

} // namespace

int main() {
    // A lease on the spare being written, broken by someone opening it, must not end us.
    signal(SIGIO, SIG_IGN);
    int bus = openStandardStreams() < 0 ? -1 : open(EZORTD_BUS_PATH, O_RDWR);
    if (bus < 0) {
        perror("open");
        return -1;
    }
    confineWrites(EZORTD_WRITE_TREE); // once the bus and the streams are open
    for (;;) {
        double temperature;
        if (ezo_rtd::getTemperature(bus, &temperature) == 0)
            writeReadingFile(bus, EZORTD_OUTPUT_DIR, EZORTD_OUTPUT_NAME, temperature);
        sleep(PAUSE_S);
    }
}
