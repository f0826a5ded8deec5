// ezortd_daemon: reads the EZO RTD forever and keeps the latest reading in a one-line JSON file.
#include "build_settings.h"
#include "confine.h"
#include "ezortd_driver.h"
#include "open_bus.h"
#include "reading_file.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

namespace {

constexpr unsigned PAUSE_S = 1;

} // namespace

int main() {
    // A lease on the spare being written, broken by someone opening it, must not end us.
    signal(SIGIO, SIG_IGN);
    int bus = openBus(EZORTD_BUS_PATH);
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
