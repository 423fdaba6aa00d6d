// The stack's start-up on the host: the packet driver, the exit action, BOOTP from what the host
// was given, the duplicate address check and the hardware address.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include "platform/irq/halt.h"
#include "platform/stack/packet_driver.h"
#include "platform/stack/stack_internal.h"
#include "platform/stack/stack_start.h"

namespace {

char g_neighbourTable[256] = "/proc/net/arp";
bool g_exitArranged = false;

// The interface named by OZNI_NETIF, or null for the host's network as a whole.
const char* NamedInterface() {
    const char* name = getenv("OZNI_NETIF");
    return name && name[0] ? name : nullptr;
}

// The first up, non-loopback IPv4 address of the named interface (any when null).
bool FindHostAddress(const char* interface, uint32_t* addr, uint32_t* mask) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        if (interface && strcmp(i->ifa_name, interface) != 0) continue;
        *addr = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        *mask = i->ifa_netmask ? reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr : 0;
        found = true;
    }
    freeifaddrs(list);
    return found;
}

// The default route's gateway from the host's routing table (of the named interface when given).
uint32_t DefaultGateway(const char* interface) {
    FILE* f = fopen("/proc/net/route", "r");
    if (!f) return 0;
    char line[256];
    uint32_t gateway = 0;
    while (gateway == 0 && fgets(line, sizeof line, f)) {
        char name[64];
        unsigned destination, via;
        if (sscanf(line, "%63s %x %x", name, &destination, &via) != 3) continue;
        if (destination != 0 || via == 0) continue;
        if (interface && strcmp(name, interface) != 0) continue;
        gateway = via;   // the table holds addresses as they lie in memory
    }
    fclose(f);
    return gateway;
}

void AddHostNameServers() {
    uint32_t servers[MAX_NAME_SERVERS];
    int count = StackHostNameServers(servers, MAX_NAME_SERVERS);
    for (int i = 0; i < count; ++i) StackAddNameServer(servers[i]);
}

void ResetAtExit() { StackResetConnectionsAtExit(); }

}  // namespace

int StackHostNameServers(uint32_t* out, int max) {
    FILE* f = fopen("/etc/resolv.conf", "r");
    if (!f) return 0;
    char line[256];
    int count = 0;
    while (count < max && fgets(line, sizeof line, f)) {
        char word[32], text[64];
        if (sscanf(line, "%31s %63s", word, text) != 2 || strcmp(word, "nameserver") != 0) continue;
        in_addr a;
        if (inet_pton(AF_INET, text, &a) == 1 && a.s_addr != 0) out[count++] = a.s_addr;
    }
    fclose(f);
    return count;
}

void StackStartDriver() {
    const char* interface = NamedInterface();
    if (interface && if_nametoindex(interface) == 0) {
        StackPrint("NO PACKET DRIVER FOUND\r\n");
        StackPrint("Program halted\r\n");
        exit(1);
    }
    InstallPacketDriverStandIns();
}

void StackArrangeExit() {
    if (g_exitArranged) return;
    g_exitArranged = true;
    atexit(ResetAtExit);
}

bool StackBootp() {
    const char* interface = NamedInterface();
    StackTimer limit = StackTimeoutIn(StackSettings.bootpTimeout);
    uint32_t addr = 0, mask = 0;
    // Wait for the host to be given an address, one tick at a time.
    while (!FindHostAddress(interface, &addr, &mask)) {
        if (StackTimedOut(&limit)) return false;
        CpuHalt();
    }
    StackSettings.ownAddress = addr;
    if (mask != 0) StackSettings.netmask = mask;
    if (uint32_t gateway = DefaultGateway(interface)) StackAddGateway(gateway, 0, 0);
    AddHostNameServers();
    char name[HOST_NAME_SIZE];
    if (gethostname(name, sizeof name) == 0) {
        name[49] = '\0';   // the BOOTP host name option carries up to 49 characters
        snprintf(StackSettings.hostName, sizeof StackSettings.hostName, "%s", name);
    }
    return true;
}

bool StackDuplicateAddress() {
    FILE* f = fopen(g_neighbourTable, "r");
    if (!f) return false;
    char line[256];
    bool answered = false;
    while (!answered && fgets(line, sizeof line, f)) {
        char ip[64], type[16], flags[16], hw[64];
        if (sscanf(line, "%63s %15s %15s %63s", ip, type, flags, hw) != 4) continue;
        in_addr a;
        if (inet_pton(AF_INET, ip, &a) != 1 || a.s_addr != StackSettings.ownAddress) continue;
        // An entry that was never answered has the flags 0x0 and no hardware address.
        answered = strtoul(flags, nullptr, 16) != 0 && strcmp(hw, "00:00:00:00:00:00") != 0;
    }
    fclose(f);
    return answered;
}

bool StackHardwareAddress(uint8_t out[6]) {
    const char* interface = NamedInterface();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || (i->ifa_flags & IFF_LOOPBACK)) continue;
        if (interface && strcmp(i->ifa_name, interface) != 0) continue;
        const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
        if (ll->sll_halen != 6) continue;
        memcpy(out, ll->sll_addr, 6);
        found = true;
    }
    freeifaddrs(list);
    return found;
}

void StackSetNeighbourTableForTest(const char* path) {
    snprintf(g_neighbourTable, sizeof g_neighbourTable, "%s", path ? path : "/proc/net/arp");
}
