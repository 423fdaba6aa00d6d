// The stack's network settings and the pieces of its start-up.
//
// On the host:
//   - The packet driver is the host interface named by OZNI_NETIF, or the host's network as a
//     whole when it is unset. Starting it installs the packet-driver stand-in at vector 0x60 and,
//     when a host point-to-point interface (ppp*) is up, a "PPPD220F" stand-in at the next free
//     vector whose function 0x80 block reports that link's own and peer addresses and the host's
//     first two name servers.
//   - BOOTP takes what the host itself was given: its own non-loopback IPv4 address (of the named
//     interface when there is one), netmask, default gateway, name servers and host name, waiting
//     up to the BOOTP time-out for such an address to appear. No BOOTP packet is sent.
//   - The duplicate address check looks for the own address in the host's neighbour table
//     (/proc/net/arp). Nothing is sent.
//   - Messages written "directly to the screen through the BIOS" go to standard error.
#pragma once
#include <cstdint>

constexpr int MAX_GATEWAYS = 12;
constexpr int MAX_NAME_SERVERS = 2;
constexpr int DOMAINS_LIST_SIZE = 80;   // 79 characters and the NUL
constexpr int HOST_NAME_SIZE = 51;      // 50 characters and the NUL
constexpr uint32_t BROADCAST_ADDRESS = 0xFFFFFFFFu;

struct Gateway {
    uint32_t gateway;   // network order
    uint32_t subnet;    // 0 with the mask 0: the default route
    uint32_t mask;
};

// The stack's one settings record; the network start-up fills it, the stack reads it.
struct NetworkSettings {
    uint32_t ownAddress;                  // 0: none yet
    uint32_t netmask;
    Gateway gateways[MAX_GATEWAYS];       // first gatewayCount used
    int16_t gatewayCount;
    uint32_t nameServers[MAX_NAME_SERVERS];   // first nameServerCount used, distinct, never 0
    int16_t nameServerCount;
    char domainsList[DOMAINS_LIST_SIZE];
    char hostName[HOST_NAME_SIZE];
    bool bootpWanted;
    uint32_t bootpServer;
    uint16_t bootpTimeout;                // seconds
    uint16_t domainTimeout;               // seconds; 0: the socket delay
    uint16_t sockDelay;                   // seconds; also the stack's connection time-out
    uint16_t mss;
    bool mssGiven;                        // the host applies mss only when the MSS key set it
    uint16_t inactive;                    // seconds; 0 never
    uint16_t multihomes;
    bool pppConfigAllowed;
};

extern NetworkSettings StackSettings;

// Every setting back to its default.
void StackSettingsReset();
// Adds a gateway (at most MAX_GATEWAYS; further ones are ignored) and a name server (at most
// MAX_NAME_SERVERS; 0 and addresses already present are not added).
void StackAddGateway(uint32_t gateway, uint32_t subnet, uint32_t mask);
void StackAddNameServer(uint32_t addr);

// Starts the packet driver interface. On failure it prints the reason and "Program halted\r\n"
// and ends the program with exit status 1.
void StackStartDriver();
// At program exit every TCP connection the stack still has is reset and the driver released.
void StackArrangeExit();
// Runs BOOTP into the settings; false when it failed (after printing nothing: the caller prints
// "BOOTP failed\r\n").
bool StackBootp();
// True when another station answers for the own address.
bool StackDuplicateAddress();
// The interface's own hardware address (6 bytes); false when the host cannot tell.
bool StackHardwareAddress(uint8_t out[6]);
// Writes text directly to the screen (standard error on the host).
void StackPrint(const char* text);

// ---- Test interface --------------------------------------------------------------------------
// The neighbour table read by the duplicate check (default "/proc/net/arp").
void StackSetNeighbourTableForTest(const char* path);
