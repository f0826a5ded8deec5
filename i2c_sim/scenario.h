// What a run of the simulated bus does: the node, the devices, and each exchange in order.
#pragma once

#include <stddef.h>

constexpr size_t SCENARIO_RAW_MAX = 64;
constexpr size_t SCENARIO_TEXT_MAX = 64;

enum class NodeState { Present, Missing, Denied };

// One exchange begins at each address selection. Unset fields leave the device model alone.
struct Exchange {
    int ioctlError;
    int writeError;
    int readError;
    int nackReads;
    int shortRead;
    int rawLength;
    unsigned char raw[SCENARIO_RAW_MAX];
    int status;
    int textLength;
    char text[SCENARIO_TEXT_MAX];
    bool hasTemperature;
    double temperature;
    bool hasHumidity;
    double humidity;
    long code;
    bool badChecksum;
    bool wrongType;
    bool absent;
};

struct Scenario {
    NodeState node;
    int flockError;  // every lock on the node fails with it
    Exchange ezo;    // applies to every exchange with the EZO RTD
    Exchange htu21d; // applies to every exchange with the HTU21D
    Exchange *exchanges;
    long exchangeCount;
    long endAfter; // the program is ended at the exchange after this many; -1 never
    bool endSet;   // else a run that lists exchanges ends when they are spent
};

Exchange exchangeNone();
// The exchange's own settings over the device's settings for the whole run.
Exchange exchangeMerge(const Exchange &device, const Exchange &own);
// Reads a scenario file; on any fault prints where it is and ends the program.
void scenarioLoad(const char *path, Scenario *scenario);
void scenarioDefault(Scenario *scenario);
