// Exchanges and transfers: the scenario's faults for this exchange, else the device model at
// the selected address, else a NACK.
#include "bus/transfers.h"

#include "devices/models.h"
#include "run/scenario_spent.h"
#include "run/shared_state.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

namespace {

// Points at the caller's scenario, so that object must outlive the run, and transferStart must
// come before the first exchange.
const Scenario *scenario = nullptr;
// The current exchange and its read count belong to this process, while the number of exchanges
// started is in the shared state.
Exchange exchange = exchangeNone();
int readsInExchange = 0;

Exchange deviceSettings(int address) {
    if (address == EZORTD_ADDRESS)
        return scenario->ezo;
    if (address == HTU21D_ADDRESS)
        return scenario->htu21d;
    return exchangeNone();
}

// The address alone is not enough: the descriptor must also be for the bus that device sits on.
bool deviceAnswers(const BusFd &bus) {
    bool there =
        (bus.address == EZORTD_ADDRESS && bus.ezo) || (bus.address == HTU21D_ADDRESS && bus.htu);
    return there && !exchange.absent;
}

long deviceTransfer(const BusFd &bus, unsigned char *bytes, size_t count, bool isRead) {
    if (!deviceAnswers(bus))
        return -EREMOTEIO;
    if (bus.address == EZORTD_ADDRESS && bus.ezo)
        return isRead ? ezoRead(bytes, count, exchange) : ezoWrite(bytes, count, exchange);
    return isRead ? htu21dRead(bytes, count, exchange) : htu21dWrite(bytes, count, exchange);
}

} // namespace

void transferStart(const Scenario &run) {
    scenario = &run;
}

// Counted over the run: on a shared bus the scenario's exchanges follow one another whichever
// process makes them.
void exchangeBegin(int address) {
    // A reference into the shared state, so the caller must hold its lock. With endAfter at 3, the
    // exchanges numbered 0, 1 and 2 begin and the fourth selection ends the run.
    long &started = sharedState().exchangesStarted;
    if (scenario->endAfter && started >= *scenario->endAfter) {
        // Copied while the lock is held, as another process may move the count once it is
        // released.
        long spent = started;
        sharedStateUnlock();
        endSpentRun(spent);
    }
    // Looked up before the count moves on, so the first exchange has index 0.
    Exchange own = scenarioExchange(*scenario, started);
    ++started;
    exchange = exchangeMerge(deviceSettings(address), own);
    readsInExchange = 0;
}

const Exchange &exchangeCurrent() {
    return exchange;
}

long transferWrite(const BusFd &bus, unsigned char *bytes, size_t count) {
    if (bus.accessMode == O_RDONLY)
        return -EBADF;
    if (bus.tenBit)
        return -EAFNOSUPPORT;
    // A scenario's write error comes before the address check, so it is given even with no address
    // selected; transferRead checks the address first.
    if (exchange.writeError)
        return -*exchange.writeError;
    if (bus.address < 0)
        return -EREMOTEIO;
    return deviceTransfer(bus, bytes, count, false);
}

long transferRead(const BusFd &bus, unsigned char *buffer, size_t count) {
    if (bus.accessMode == O_WRONLY)
        return -EBADF;
    if (bus.tenBit)
        return -EAFNOSUPPORT;
    if (bus.address < 0)
        return -EREMOTEIO;
    if (exchange.readError)
        return -*exchange.readError;
    if (!deviceAnswers(bus))
        return -EREMOTEIO;
    // With nackReads at 2, the first two reads to get this far are refused and the third goes on.
    // Reads turned away by the checks above are not counted.
    if (readsInExchange++ < exchange.nackReads.value_or(0))
        return -EREMOTEIO;
    // The model is read even when raw replaces its bytes, so its own NACK while busy still stands
    // and its pending result is used up.
    long got = deviceTransfer(bus, buffer, count, true);
    if (got < 0)
        return got;
    if (exchange.raw) {
        memset(buffer, 0, count);
        size_t raw = exchange.raw->length;
        memcpy(buffer, exchange.raw->bytes, raw < count ? raw : count);
    }
    // Only the returned count shrinks; the buffer keeps all the bytes written to it.
    if (exchange.shortRead && *exchange.shortRead < count)
        got = static_cast<long>(*exchange.shortRead);
    return got;
}
