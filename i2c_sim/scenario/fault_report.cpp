// Telling what is wrong in a scenario, and where, then ending before the program starts.
#include "scenario/fault_report.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int SCENARIO_FAULT_STATUS = 125;

// Bytes of a faulty scenario are shown escaped, so that none reaches the terminal as a control.
void printEscaped(const char *text) {
    for (const unsigned char *at = reinterpret_cast<const unsigned char *>(text); *at; ++at) {
        if (*at >= 0x20 && *at < 0x7f && *at != '\\')
            fputc(*at, stderr);
        else
            fprintf(stderr, "\\x%02x", *at);
    }
}

} // namespace

void fail(const Where &where, const char *what, const char *word) {
    fputs("i2c-sim: ", stderr);
    printEscaped(where.file);
    fprintf(stderr, ":%ld: %s", where.line, what);
    if (word != nullptr) {
        fputs(": ", stderr);
        printEscaped(word);
    }
    fputc('\n', stderr);
    exit(SCENARIO_FAULT_STATUS);
}

void failFile(const char *path, int error) {
    fputs("i2c-sim: ", stderr);
    printEscaped(path);
    fprintf(stderr, ": %s\n", strerror(error));
    exit(SCENARIO_FAULT_STATUS);
}
