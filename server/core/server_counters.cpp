// The server's counters and requests to the pass.
#include "server/core/server_counters.h"

#include <cstring>

#include "platform/bios/bios_clock.h"

// Events add to one global record by plain increments, and the time up is worked out on demand
// from the start stamp in that record.
uint32_t HitCount;
uint16_t RequestReboot;
ServerCounterRecord ServerCounters;

void CountRequest(uint16_t method, uint16_t transport) {
    // Both indexes are forced into range before the increment, which would otherwise write outside
    // the table.
    if (method >= COUNTED_METHODS) method = 0;
    if (transport >= COUNTED_TRANSPORTS) transport = VIA_CONNECTION;
    ServerCounters.requests[method][transport]++;
}

void CountDatagram() { ServerCounters.datagramsReceived++; }

void CountBytesSent(uint32_t bytes) { ServerCounters.bytesSent += bytes; }

void CountUpload() { ServerCounters.uploads++; }

void CountMail(int16_t result) {
    // Result 14 keeps slot 14; 15, 20 and -1 all go to slot 15.
    int slot = result >= 0 && result < COUNTED_MAIL_RESULTS - 1 ? result : COUNTED_MAIL_RESULTS - 1;
    ServerCounters.mails[slot]++;
}

void CountersStart() { ServerCounters.startedMs = ClockMonotonicMs(); }

uint64_t SecondsUp() {
    uint64_t now = ClockMonotonicMs();
    // Without the comparison the unsigned difference could wrap; 1999 ms gives 1.
    return now > ServerCounters.startedMs ? (now - ServerCounters.startedMs) / 1000 : 0;
}

void ServerCountersReset() {
    memset(&ServerCounters, 0, sizeof ServerCounters);
    // Must follow the memset, which clears startedMs too.
    CountersStart();
}
