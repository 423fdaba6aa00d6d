// StackStart and the reader of the network keys.
#include "net/network_config.h"

#include "platform/dos/dos_file.h"
#include "platform/irq/interrupts.h"
#include "platform/stack/stack.h"
#include "platform/stack/stack_start.h"

namespace {

// The address a PPP driver's far routine at `offset` of its block returns, 0 for none.
uint32_t PppAddress(const PppConfigBlock* block, int offset) {
    const uint8_t* b = block->bytes + offset;
    uint32_t routine = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                       static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    RegisterRecord regs = {};
    if (!CallFarRoutine(routine, &regs)) return 0;
    return static_cast<uint32_t>(regs.dx) << 16 | regs.ax;
}

// True when the 8 bytes at `bytes` are the 8 characters of `text`.
bool SameBytes(const uint8_t* bytes, const char* text) {
    for (int i = 0; i < 8; ++i)
        if (bytes[i] != static_cast<uint8_t>(text[i])) return false;
    return true;
}

// One line of the configuration file while it is read.
struct LineReader {
    char name[NET_CONFIG_FIELD];
    char value[NET_CONFIG_FIELD];
    int nameLength;
    int valueLength;
    bool inQuotes;
    bool inValue;
    bool inComment;
};

void StartLine(LineReader* r) {
    r->nameLength = r->valueLength = 0;
    r->name[0] = r->value[0] = '\0';
    r->inQuotes = r->inValue = r->inComment = false;
}

// Appends to the name or value; what does not fit in 79 characters is dropped.
void Store(LineReader* r, char c) {
    char* field = r->inValue ? r->value : r->name;
    int* length = r->inValue ? &r->valueLength : &r->nameLength;
    if (*length >= NET_CONFIG_FIELD - 1) return;
    field[(*length)++] = c;
    field[*length] = '\0';
}

void Feed(LineReader* r, char c) {
    if (c == '\r' || c == '\n') {
        if (r->nameLength > 0 && r->valueLength > 0) ApplyNetworkKey(r->name, r->value);
        StartLine(r);
        return;
    }
    if (r->inComment) return;
    if (c == '"') {
        r->inQuotes = !r->inQuotes;
        return;
    }
    if (r->inQuotes) {
        Store(r, c);
        return;
    }
    if (c == ' ' || c == '\t') return;
    if (c == '#' || c == ';') {
        r->inComment = true;
        return;
    }
    if (c == '=') {
        r->inValue = true;   // a later "=" outside quotes is dropped
        return;
    }
    Store(r, c);
}

}  // namespace

bool StackStart() {
    StackSettingsReset();
    // The packet driver (a missing one ends the program).
    StackStartDriver();
    // Connections are reset and the driver released at program exit.
    StackArrangeExit();
    // The configuration file; without one, BOOTP.
    if (ReadNetworkConfig(nullptr) != 0) StackSettings.bootpWanted = true;
    // A PPP driver's link gives the addresses, and no duplicate check is made.
    if (StackSettings.pppConfigAllowed) {
        if (const PppConfigBlock* block = PppProbe()) {
            StackSettings.bootpWanted = false;
            uint32_t own = PppAddress(block, PPP_OWN_ADDRESS);
            uint32_t peer = PppAddress(block, PPP_PEER_ADDRESS);
            uint32_t ns1 = PppAddress(block, PPP_NAME_SERVER_1);
            uint32_t ns2 = PppAddress(block, PPP_NAME_SERVER_2);
            if (own != 0) StackSettings.ownAddress = own;
            StackSettings.netmask = StackAddress(255, 0, 0, 0);
            if (peer != 0) StackAddGateway(peer, 0, 0);
            StackAddNameServer(ns1);
            StackAddNameServer(ns2);
            return true;
        }
    }
    // BOOTP, when the file asked for it or there was no file, must answer or the stack does not
    // start.
    if (StackSettings.bootpWanted && !StackBootp()) {
        StackPrint("BOOTP failed\r\n");
        return false;
    }
    // Another machine answering for our address is only a warning: the stack starts all the same.
    if (StackSettings.ownAddress != 0 && StackDuplicateAddress())
        StackPrint("\nWARNING: duplicate IP address detected\r\n");
    return true;
}

int16_t ReadNetworkConfig(const char* path) {
    int handle = DosOpen(path ? path : "OZNI.CFG", DOS_READ);
    if (handle < 0) return -1;
    LineReader reader;
    StartLine(&reader);
    char chunk[128];
    int32_t n;
    while ((n = DosRead(handle, chunk, sizeof chunk)) > 0)
        for (int32_t i = 0; i < n; ++i) Feed(&reader, chunk[i]);
    // Characters after the last line end are not applied.
    DosClose(handle);
    return 0;
}

PppConfigBlock* PppProbe() {
    static PppConfigBlock block;
    // PPP_DRIVER_VECTORS: 0x60-0x66, 0x68-0x6F, 0x78-0x7E.
    static const uint8_t ranges[][2] = {{0x60, 0x66}, {0x68, 0x6F}, {0x78, 0x7E}};
    for (const auto& range : ranges) {
        for (int v = range[0]; v <= range[1]; ++v) {
            uint8_t vector = static_cast<uint8_t>(v);
            // A packet driver's signature at offset 3 of its entry.
            if (VectorIsNull(vector)) continue;
            InterruptVector entry = GetVector(vector);
            if (!entry.entry || entry.entryLength < 11) continue;
            if (!SameBytes(entry.entry + 3, "PKT DRVR")) continue;
            // Its information function names a PPP driver.
            RegisterRecord regs = {};
            regs.ax = 0x01FF;
            regs.bx = 0;
            if (!CallInterrupt(vector, &regs) || (regs.flags & FLAG_CARRY)) continue;
            const uint8_t* name = static_cast<const uint8_t*>(regs.farData);
            if (!name || !SameBytes(name, "PPPD220F")) continue;
            // Its configuration block.
            regs.ax = RegPair(0x80, RegLow(regs.ax));
            regs.bx = PPP_CONFIG_BLOCK_SIZE;
            regs.farData = nullptr;
            if (!CallInterrupt(vector, &regs) || (regs.flags & FLAG_CARRY) || !regs.farData) continue;
            const uint8_t* from = static_cast<const uint8_t*>(regs.farData);
            for (int i = 0; i < PPP_CONFIG_BLOCK_SIZE; ++i) block.bytes[i] = from[i];
            return &block;
        }
    }
    return nullptr;   // no PPP driver on any of the vectors
}
