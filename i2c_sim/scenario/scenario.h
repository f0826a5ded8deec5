// What a run of the simulated bus does: the node, the devices, and each exchange in order.
#pragma once

#include <optional>
#include <stddef.h>
#include <stdint.h>

constexpr size_t SCENARIO_RAW_MAX = 64;
constexpr size_t SCENARIO_TEXT_MAX = 64;

enum class NodeState { Present, Missing, Denied };

struct RawReply {
    unsigned char bytes[SCENARIO_RAW_MAX];
    size_t length;
};

struct ReplyText {
    char bytes[SCENARIO_TEXT_MAX];
    size_t length;
};

// One exchange begins at each address selection. Unset fields leave the device model alone.
struct Exchange {
    std::optional<int> ioctlError;
    std::optional<int> writeError;
    std::optional<int> readError;
    std::optional<int> nackReads;
    std::optional<size_t> shortRead;
    std::optional<RawReply> raw;
    std::optional<unsigned char> status;
    std::optional<ReplyText> text;
    std::optional<double> temperature;
    std::optional<double> humidity;
    std::optional<unsigned> code;
    bool badChecksum = false;
    bool wrongType = false;
    bool absent = false;
};

struct Scenario {
    NodeState node = NodeState::Present;
    std::optional<int> flockError; // every lock on the node fails with it
    Exchange ezo;                  // applies to every exchange with the EZO RTD
    Exchange htu21d;               // applies to every exchange with the HTU21D
    // The listed exchanges as their checked words, read again as each begins: a few bytes an
    // exchange rather than a whole Exchange. exchangeAt[i] is where exchange i starts in words.
    char *words = nullptr;
    uint32_t *exchangeAt = nullptr;
    long exchangeCount = 0;
    std::optional<long> endAfter; // the program is ended at the exchange after this many
};

Exchange exchangeNone();
// The exchange's own settings over the device's settings for the whole run.
Exchange exchangeMerge(const Exchange &device, const Exchange &own);
// The scenario's exchange with this index (from 0), or one with nothing set past the last.
Exchange scenarioExchange(const Scenario &scenario, long index);
// Reads a scenario file; on any fault prints where it is and ends the program.
void scenarioLoad(const char *path, Scenario *scenario);
void scenarioDefault(Scenario *scenario);
