// The network start-up: the stack's settings from "OZNI.CFG", a PPP driver's link, or BOOTP.
//
// All messages go directly to the screen (StackPrint: standard error on the host), never to
// standard output.
#pragma once
#include <cstdint>

constexpr int NET_CONFIG_FIELD = 80;       // a key's name and value: 79 characters and the NUL
constexpr int PPP_CONFIG_BLOCK_SIZE = 38;

// What a "PPPD220F" driver's function 0x80 returns. Bytes 18, 22, 30 and 34 hold far routine
// addresses (offset, then segment) returning an address in DX:AX (AX the first two octets, so
// that DX:AX read as one 32-bit value is the address in network byte order): the link's own
// address, the peer's address, the first and the second name server. 0 means none.
struct PppConfigBlock {
    uint8_t bytes[PPP_CONFIG_BLOCK_SIZE];
};
constexpr int PPP_OWN_ADDRESS = 18;
constexpr int PPP_PEER_ADDRESS = 22;
constexpr int PPP_NAME_SERVER_1 = 30;
constexpr int PPP_NAME_SERVER_2 = 34;

// Starts the stack: packet driver, the configuration file, PPP or BOOTP, the duplicate address
// check. False when the stack cannot be used (BOOTP failed). A missing packet driver ends the
// program with exit status 1.
bool StackStart();

// Reads the network keys of a configuration file ("OZNI.CFG" in the current directory when path
// is null) through the DOS file services: 0, or -1 when it cannot be opened.
int16_t ReadNetworkConfig(const char* path);

// One network key (case-insensitive name, value used unchanged); unknown keys are ignored.
void ApplyNetworkKey(const char* name, const char* value);

// Looks for a PPP packet driver over the vector table: its configuration block, or null.
PppConfigBlock* PppProbe();
