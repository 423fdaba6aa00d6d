// The interface call, the handle table and the control-variable calls.
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "net/ascii_text.h"
#include "platform/local/program_end_stub.h"
#include "protocol/protocol.h"

// ClientHandleTable: handle 0 is this server and has no entry of its own that matters; 1..30 hold
// a remote system's address while open, handed out lowest first.
struct ClientHandle {
    uint16_t inUse;
    char address[CLIENT_ADDRESS_SIZE];
};
static ClientHandle ClientHandleTable[CLIENT_HANDLES];

static char ReadBuffer[CLIENT_READ_SIZE];
static char EmptyText[1];   // the failed read, and the host text that means this server

// What a call that got no answer gives: the code of what kept it.
static int16_t Unanswered(int outcome) {
    switch (outcome) {
        case INT2F_FULL: return CVP_NO_PROGRAM_ROOM;
        case INT2F_REFUSED: return CVP_REFUSED;
        case INT2F_BAD_POINTER: return CVP_BAD_POINTER;
        case INT2F_TOO_LARGE: return CVP_TOO_LONG;
        case INT2F_LOST: return CVP_CONNECTION_LOST;
        default: return CVP_NOT_INSTALLED;
    }
}

int16_t ClientCall(uint16_t function, void* block) {
    RegisterRecord regs = {};
    regs.ax = API_SIGNATURE;
    regs.bx = function;
    uint32_t far = FarPointer(block, function == API_SEND_MAIL ? sizeof(MailBlock) : sizeof(ApiBlock));
    regs.dx = static_cast<uint16_t>(far >> 16);
    regs.cx = static_cast<uint16_t>(far & 0xFFFF);
    int outcome = Int2fCall(&regs);
    if (outcome != INT2F_ANSWERED) return Unanswered(outcome);
    return regs.ax == API_SIGNATURE ? static_cast<int16_t>(CVP_NOT_INSTALLED) : static_cast<int16_t>(regs.ax);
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

// A pointer made for p, unless p's range did not fit one segment (a null p goes as 0, and the call
// finds that it names nothing).
static bool Fits(const void* p, uint32_t far) { return p == nullptr || far != 0; }

// The block for one call; its far pointers name the caller's texts where they lie, each with all
// that the server reads of it. False when a text or the buffer does not fit one segment.
static bool Block(ApiBlock* block, const char* name, const char* value, char* buffer, uint16_t size, const char* host) {
    block->name = FarText(name);
    block->value = buffer != nullptr ? FarPointer(buffer, size > 0 ? size : 1) : FarText(value);
    block->size = size;
    block->host = FarText(host);
    return Fits(name, block->name) && Fits(buffer != nullptr ? buffer : value, block->value) &&
           Fits(host, block->host);
}

static const char* HostOf(int16_t handle) {
    return handle == 0 ? EmptyText : ClientHandleTable[handle].address;
}

int16_t ClientCreate(const char* name, const char* value) {
    ApiBlock block;
    if (!Block(&block, name, value, nullptr, 0, EmptyText)) return CVP_TOO_LONG;
    return ClientCall(API_VAR_CREATE, &block);
}

int16_t ClientDelete(const char* name) {
    ApiBlock block;
    if (!Block(&block, name, nullptr, nullptr, 0, EmptyText)) return CVP_TOO_LONG;
    return ClientCall(API_VAR_DELETE, &block);
}

int16_t ClientSet(int16_t handle, const char* name, const char* value) {
    if (!ClientHandleValid(handle)) return CVP_BAD_HANDLE;
    if (strlen(value) > CLIENT_VALUE_MAX) return CVP_TOO_LONG;
    // A watcher has not yet received the previous change: the server delivers it in a later pass,
    // so the set is repeated a tick later until it goes through. The block is made anew for each
    // try, so that its pointers are fresh however long the wait.
    for (;;) {
        ApiBlock block;
        if (!Block(&block, name, value, nullptr, 0, HostOf(handle))) return CVP_TOO_LONG;
        int16_t result = ClientCall(API_VAR_SET, &block);
        if (result != CVP_BUSY) return result;
        Int2fPause();
    }
}

int16_t ClientGet(int16_t handle, const char* name, char* buffer, uint16_t size) {
    if (!ClientHandleValid(handle)) return CVP_BAD_HANDLE;
    ApiBlock block;
    if (!Block(&block, name, nullptr, buffer, size, HostOf(handle))) return CVP_TOO_LONG;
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
