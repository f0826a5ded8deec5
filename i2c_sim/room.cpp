#include "clock.h"
#include "devices.h"

#include <math.h>
#include <time.h>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double DRIFT_PERIOD_S = 7200.0;

// The room follows the program's clock. Under simulated time that alone, so that a run gives
// the same readings whenever it is made; in real time the wall clock too, so that runs differ
// as they would on a board.
double phase() {
    double seconds = static_cast<double>(clockNow()) / 1e6;
    if (!clockIsVirtual())
        seconds += static_cast<double>(time(nullptr));
    return 2.0 * PI * fmod(seconds, DRIFT_PERIOD_S) / DRIFT_PERIOD_S;
}

} // namespace

double roomTemperature() {
    return 21.5 + 1.5 * sin(phase());
}

double roomHumidity() {
    return 45.0 - 5.0 * sin(phase());
}
