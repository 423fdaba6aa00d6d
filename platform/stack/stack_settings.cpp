// The stack's settings record and the screen output of the start-up.
#include <cstdio>

#include "platform/stack/stack.h"
#include "platform/stack/stack_start.h"

namespace {

// Builds the settings record from zeroes plus a few non-zero defaults, at program start and on
// each reset; the add functions then append to its fixed arrays, whose counts mark the used part.
NetworkSettings DefaultSettings() {
    NetworkSettings d = {};
    d.netmask = StackAddress(255, 255, 254, 0);
    d.bootpServer = BROADCAST_ADDRESS;
    d.bootpTimeout = 30;
    d.sockDelay = 30;
    d.mss = 1400;
    d.pppConfigAllowed = true;
    return d;
}

}  // namespace

NetworkSettings StackSettings = DefaultSettings();

// Replaces the whole record, so the own address, gateways and name servers go too.
void StackSettingsReset() { StackSettings = DefaultSettings(); }

void StackAddGateway(uint32_t gateway, uint32_t subnet, uint32_t mask) {
    if (StackSettings.gatewayCount >= MAX_GATEWAYS) return;
    StackSettings.gateways[StackSettings.gatewayCount++] = Gateway{gateway, subnet, mask};
}

void StackAddNameServer(uint32_t addr) {
    if (addr == 0 || StackSettings.nameServerCount >= MAX_NAME_SERVERS) return;
    // Adding the first server again leaves the count at 1, keeping the second slot free.
    for (int i = 0; i < StackSettings.nameServerCount; ++i)
        if (StackSettings.nameServers[i] == addr) return;
    StackSettings.nameServers[StackSettings.nameServerCount++] = addr;
}

// Adds no line end; the text must bring its own.
void StackPrint(const char* text) {
    fputs(text, stderr);
    fflush(stderr);
}
