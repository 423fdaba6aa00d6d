// Names and addresses: gethostbyname, inet_addr and inet_ntoa (the byte order helpers are inline
// in socket.h).
#include "net/socket.h"
#include "platform/stack/stack.h"

namespace {

// The one host record and its one address, overwritten by each gethostbyname.
struct HostRecord {
    hostent host;
    uint32_t address;
    char* addressList[2];
};
HostRecord g_host;

char g_dotted[20];   // inet_ntoa's text, overwritten by the next call

}  // namespace

hostent* gethostbyname(const char* name) {
    uint32_t addr = name ? StackResolve(name) : 0;
    if (addr == 0) return nullptr;
    g_host = HostRecord{};
    g_host.address = addr;
    g_host.addressList[0] = reinterpret_cast<char*>(&g_host.address);
    g_host.addressList[1] = nullptr;
    g_host.host.h_addrtype = 0;
    g_host.host.h_length = 4;
    g_host.host.h_addr_list = g_host.addressList;
    return &g_host.host;
}

uint32_t inet_addr(const char* text) { return text ? StackDottedToAddress(text) : 0; }

char* inet_ntoa(uint32_t addr) {
    StackAddressToDotted(addr, g_dotted, sizeof g_dotted);
    return g_dotted;
}
