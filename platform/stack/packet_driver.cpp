// The packet driver stand-ins (see packet_driver.h).
#include "platform/stack/packet_driver.h"

#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "platform/irq/interrupts.h"
#include "platform/stack/stack_internal.h"

namespace {

// Fills interrupt vectors with handlers that answer packet driver calls out of the host's network
// state. Installation always sets the Ethernet vector, then looks for a running ppp interface and,
// if there is one, claims a free vector for it. A call reaches its handler with the function
// number in AH, and the answer goes back in the register record, with carry telling failure from
// success. The PPP side shares one static record: installation stores the interface name there,
// and the address routines look that name up again at each call.
constexpr uint8_t BAD_COMMAND = 11;

// A short jump over the signature, then "PKT DRVR" at offset 3, as packet drivers begin.
const uint8_t HOST_DRIVER_ENTRY[] = {0xEB, 0x0A, 0x90, 'P', 'K', 'T', ' ', 'D', 'R', 'V', 'R', 0};
const uint8_t PPP_DRIVER_ENTRY[] = {0xEB, 0x0A, 0x90, 'P', 'K', 'T', ' ', 'D', 'R', 'V', 'R', 0};
const char HOST_DRIVER_NAME[] = "OZNIHOST";
const char PPP_DRIVER_NAME[] = "PPPD220F";

struct PppStandIn {
    char interface[IF_NAMESIZE];
    // The last far routine starts at offset 34 and takes 4 bytes, so 34 + 4 = 38 is the least size
    // that holds it.
    uint8_t block[38];
};
PppStandIn g_ppp;

void DriverInfo(RegisterRecord* regs, const char* name) {
    regs->flags = static_cast<uint16_t>(regs->flags & ~FLAG_CARRY);
    regs->bx = 1;                 // version
    regs->cx = RegPair(1, 0);     // class 1 (Ethernet), interface number 0
    regs->dx = 0xFFFF;            // generic type
    // Only AL changes; AH still holds the function number the caller passed.
    regs->ax = RegPair(RegHigh(regs->ax), 1);   // basic functions
    regs->farData = name;
}

void BadCommand(RegisterRecord* regs) {
    regs->flags = static_cast<uint16_t>(regs->flags | FLAG_CARRY);
    regs->dx = RegPair(BAD_COMMAND, RegLow(regs->dx));
}

void HostDriver(RegisterRecord* regs) {
    if (RegHigh(regs->ax) == 1)
        DriverInfo(regs, HOST_DRIVER_NAME);
    else
        BadCommand(regs);
}

void ReturnAddress(RegisterRecord* regs, uint32_t addr) {
    regs->ax = static_cast<uint16_t>(addr & 0xFFFF);
    regs->dx = static_cast<uint16_t>(addr >> 16);
}

// The link's own (peer false) or peer's (peer true) address, 0 when the link is gone.
uint32_t LinkAddress(bool peer) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    uint32_t addr = 0;
    for (ifaddrs* i = list; i && addr == 0; i = i->ifa_next) {
        // getifaddrs lists an interface once per address family and may leave ifa_addr null, so
        // both are checked before the name.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || strcmp(i->ifa_name, g_ppp.interface) != 0)
            continue;
        const sockaddr* which = peer ? i->ifa_dstaddr : i->ifa_addr;
        if (which && which->sa_family == AF_INET)
            addr = reinterpret_cast<const sockaddr_in*>(which)->sin_addr.s_addr;
    }
    // The list is freed only here, so the loop must end without returning early.
    freeifaddrs(list);
    return addr;
}

uint32_t NameServer(int index) {
    uint32_t servers[2] = {0, 0};
    int count = StackHostNameServers(servers, 2);
    return index < count ? servers[index] : 0;
}

void PppOwn(RegisterRecord* regs) { ReturnAddress(regs, LinkAddress(false)); }
void PppPeer(RegisterRecord* regs) { ReturnAddress(regs, LinkAddress(true)); }
void PppNameServer1(RegisterRecord* regs) { ReturnAddress(regs, NameServer(0)); }
void PppNameServer2(RegisterRecord* regs) { ReturnAddress(regs, NameServer(1)); }

void PutRoutine(int offset, InterruptHandler routine) {
    uint32_t token = FarRoutineAddress(routine);
    // Stores the token low byte first: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i) g_ppp.block[offset + i] = static_cast<uint8_t>(token >> (8 * i));
}

void PppDriver(RegisterRecord* regs) {
    uint8_t function = RegHigh(regs->ax);
    if (function == 1) {
        DriverInfo(regs, PPP_DRIVER_NAME);
    } else if (function == 0x80) {
        // The block is rebuilt at each call; bytes 0 to 17 and 26 to 29 get no routine and stay
        // zero.
        memset(g_ppp.block, 0, sizeof g_ppp.block);
        PutRoutine(18, PppOwn);
        PutRoutine(22, PppPeer);
        PutRoutine(30, PppNameServer1);
        PutRoutine(34, PppNameServer2);
        regs->flags = static_cast<uint16_t>(regs->flags & ~FLAG_CARRY);
        regs->farData = g_ppp.block;
    } else {
        BadCommand(regs);
    }
}

// The name of an up point-to-point interface of the host, false when there is none.
bool FindPppInterface(char* out) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (strncmp(i->ifa_name, "ppp", 3) != 0 || !(i->ifa_flags & IFF_UP)) continue;
        snprintf(out, IF_NAMESIZE, "%s", i->ifa_name);
        found = true;
    }
    freeifaddrs(list);
    return found;
}

// Leaves out 0x67, 0x70 to 0x77 and 0x7F.
bool SearchedVector(int v) { return (v >= 0x60 && v <= 0x66) || (v >= 0x68 && v <= 0x6F) || (v >= 0x78 && v <= 0x7E); }

}  // namespace

void InstallPacketDriverStandIns() {
    SetVector(PACKET_DRIVER_VECTOR, InterruptVector{HostDriver, HOST_DRIVER_ENTRY, sizeof HOST_DRIVER_ENTRY});
    // Looks through the whole range before claiming anything, so a repeated call neither takes a
    // second vector nor changes the stored interface name.
    for (int v = 0x61; v <= 0x7E; ++v)
        if (GetVector(static_cast<uint8_t>(v)).handler == PppDriver) return;   // already there
    if (!FindPppInterface(g_ppp.interface)) return;
    for (int v = 0x61; v <= 0x7E; ++v) {
        if (!SearchedVector(v) || !VectorIsNull(static_cast<uint8_t>(v))) continue;
        SetVector(static_cast<uint8_t>(v), InterruptVector{PppDriver, PPP_DRIVER_ENTRY, sizeof PPP_DRIVER_ENTRY});
        return;
    }
}
