// The least a one-shot HTU21D reading can do: the same calls, the same line.
#include "floor.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Triggers one conversion, sleeps while the sensor works, then joins the first two bytes, high one
// first, and clears the two low bits, which are status: 0x68 0x3A gives 0x6838. main turns each
// such code into a physical value.
unsigned measure(int bus, unsigned char command, useconds_t wait) {
    ioctl(bus, 0x0703, HTU21D_ADDRESS);
    write(bus, &command, 1);
    usleep(wait);
    unsigned char result[3] = {};
    read(bus, result, sizeof result);
    return (static_cast<unsigned>(result[0]) << 8 | result[1]) & 0xFFFC;
}

// %5.2f without stdio, for the values a sensor gives.
void appendFixed(char *line, size_t *used, double value) {
    bool negative = value < 0;
    long hundredths = static_cast<long>((negative ? -value : value) * 100.0 + 0.5);
    char digits[16];
    size_t count = 0;
    // Digits are stored last first. Going on to at least three characters keeps a zero before the
    // point: 5 hundredths become 0.05.
    for (long rest = hundredths; count < 3 || rest > 0; rest /= 10) {
        if (count == 2)
            digits[count++] = '.';
        digits[count++] = static_cast<char>('0' + rest % 10);
    }
    if (negative)
        digits[count++] = '-';
    // The sign counts towards the width of five, so -0.50 gets no padding.
    while (count < 5)
        digits[count++] = ' ';
    while (count > 0)
        line[(*used)++] = digits[--count];
}

} // namespace

int main() {
    int bus = open(EZORTD_BUS_PATH, O_RDWR);
    unsigned humidityCode = measure(bus, 0xF5, 16000);
    unsigned temperatureCode = measure(bus, 0xF3, 50000);
    char line[FLOOR_LINE_SIZE];
    size_t used = 0;
    floorAppend(line, &used, "{ \"temperature\": ", 17);
    // Code 26680 (0x6838) gives 24.686, printed as 24.69.
    appendFixed(line, &used, -46.85 + 175.72 * temperatureCode / 65536.0);
    floorAppend(line, &used, ", \"humidity\": ", 14);
    appendFixed(line, &used, -6.0 + 125.0 * humidityCode / 65536.0);
    floorAppend(line, &used, " }", 2);
    write(1, line, used);
    return 0;
}
