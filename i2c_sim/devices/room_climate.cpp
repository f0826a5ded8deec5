// The room the devices sit in: temperature and humidity drifting slowly over two hours, for
// whatever a scenario leaves unset.
#include "devices/models.h"
#include "run/clock.h"

#include <math.h>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double DRIFT_PERIOD_S = 7200.0;

// The room follows the program's own clock alone, simulated or real, so that a run gives the
// same readings whenever it is made.
double phase() {
    double seconds = static_cast<double>(clockNow()) / 1e6;
    return 2.0 * PI * fmod(seconds, DRIFT_PERIOD_S) / DRIFT_PERIOD_S;
}

} // namespace

double roomTemperature() {
    return 21.5 + 1.5 * sin(phase());
}

double roomHumidity() {
    return 45.0 - 5.0 * sin(phase());
}
