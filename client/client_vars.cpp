// The interface call, the handle table and the control-variable calls.
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "net/ascii_text.h"
#include "platform/irq/int2f_stub.h"
#include "server/resident/api.h"

// ClientHandleTable: handle 0 is this server and has no entry of its own that matters; 1..30 hold
// a remote system's address while open, handed out lowest first.
struct ClientHandle {
    uint16_t inUse;
    char address[CLIENT_ADDRESS_SIZE];
};
static ClientHandle ClientHandleTable[CLIENT_HANDLES];

static char ReadBuffer[CLIENT_READ_SIZE];
static char EmptyText[1];   // the failed read, and the host text that means this server

int16_t ClientCall(uint16_t function, void* block) {
    RegisterRecord regs = {};
    regs.ax = API_SIGNATURE;
    regs.bx = function;
    uint32_t far = FarPointer(block, sizeof(MailBlock));
    regs.dx = static_cast<uint16_t>(far >> 16);
    regs.cx = static_cast<uint16_t>(far & 0xFFFF);
    Int2fCall(&regs);
    return regs.ax == API_SIGNATURE ? CVP_NOT_INSTALLED : static_cast<int16_t>(regs.ax);
}

int16_t ClientOpen(const char* address, int16_t auth) {
    if (strlen(address) >= CLIENT_ADDRESS_SIZE - 1) return CVP_BAD_ADDRESS;
    if (auth != 0) return CVP_NOT_AUTHORISED;
    for (int16_t h = 1; h < CLIENT_HANDLES; ++h) {
        if (ClientHandleTable[h].inUse) continue;
        ClientHandleTable[h].inUse = 1;
        memcpy(ClientHandleTable[h].address, address, strlen(address) + 1);
        return h;
    }
    return CVP_TOO_MANY;
}

bool ClientHandleValid(int16_t handle) {
    if (handle == 0) return true;
    return handle > 0 && handle < CLIENT_HANDLES && ClientHandleTable[handle].inUse;
}

int16_t ClientClose(int16_t handle) {
    if (!ClientHandleValid(handle)) return CVP_BAD_HANDLE;
    if (handle > 0) ClientHandleTable[handle].inUse = 0;
    return CVP_OK;
}

// The block for one call; its far pointers name the caller's texts where they lie.
static ApiBlock Block(const char* name, const void* value, uint16_t size, const char* host) {
    ApiBlock block;
    block.name = FarPointer(name);
    block.value = FarPointer(value, size > 0 ? size : 1);
    block.size = size;
    block.host = FarPointer(host);
    return block;
}

static const char* HostOf(int16_t handle) {
    return handle == 0 ? EmptyText : ClientHandleTable[handle].address;
}

int16_t ClientCreate(const char* name, const char* value) {
    ApiBlock block = Block(name, value, 0, EmptyText);
    return ClientCall(API_VAR_CREATE, &block);
}

int16_t ClientDelete(const char* name) {
    ApiBlock block = Block(name, nullptr, 0, EmptyText);
    return ClientCall(API_VAR_DELETE, &block);
}

int16_t ClientSet(int16_t handle, const char* name, const char* value) {
    if (!ClientHandleValid(handle)) return CVP_BAD_HANDLE;
    if (strlen(value) > CLIENT_VALUE_MAX) return CVP_TOO_LONG;
    ApiBlock block = Block(name, value, 0, HostOf(handle));
    // A watcher has not yet received the previous change: the server delivers it in its next
    // pass, so the set is repeated until it goes through.
    int16_t result;
    do {
        result = ClientCall(API_VAR_SET, &block);
    } while (result == CVP_BUSY);
    return result;
}

int16_t ClientGet(int16_t handle, const char* name, char* buffer, uint16_t size) {
    if (!ClientHandleValid(handle)) return CVP_BAD_HANDLE;
    ApiBlock block = Block(name, buffer, size, HostOf(handle));
    return ClientCall(API_VAR_GET, &block);
}

const char* ClientRead(const char* name) {
    if (ClientGet(0, name, ReadBuffer, sizeof ReadBuffer) != CVP_OK) return EmptyText;
    return ReadBuffer;
}

bool ClientIsOn(const char* name) { return strcmp(ClientRead(name), "ON") == 0; }

int32_t ClientReadNumber(const char* name) {
    return AsciiSignedNumber(ClientRead(name));
}

int16_t ClientSetOnOff(const char* name, bool on) { return ClientSet(0, name, on ? "ON" : "OFF"); }

int16_t ClientSetNumber(const char* name, int32_t n) {
    char text[14];
    snprintf(text, sizeof text, "%ld", static_cast<long>(n));
    return ClientSet(0, name, text);
}
