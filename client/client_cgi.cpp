// The CGI calls, the library's handler, the event poll and the keyboard.
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "platform/bios/bios_clock.h"
#include "platform/bios/keyboard.h"
#include "platform/irq/halt.h"
#include "platform/local/program_end_stub.h"
#include "protocol/protocol.h"

static char QueryBuffer[CLIENT_QUERY_SIZE];
static uint16_t QueryPending;   // set by the handler (another thread on the host), cleared by the poll
static uint32_t LastTick;
static char ErrorPage[CLIENT_ERROR_PAGE_SIZE];   // read by the server after the call returns

// One call of functions 0-3: the name at DX:CX, ES:DI and SI as the function needs them.
static uint16_t CgiCall(uint16_t function, const char* name, uint32_t esdi, uint16_t si) {
    RegisterRecord regs = {};
    regs.ax = API_SIGNATURE;
    regs.bx = function;
    uint32_t far = FarText(name);
    regs.dx = static_cast<uint16_t>(far >> 16);
    regs.cx = static_cast<uint16_t>(far & 0xFFFF);
    regs.es = static_cast<uint16_t>(esdi >> 16);
    regs.di = static_cast<uint16_t>(esdi & 0xFFFF);
    regs.si = si;
    Int2fCall(&regs);
    return regs.ax;
}

uint16_t ClientCgiRegister(const char* name, ClientHandler handler) {
    // No routine, or no entry left for another: refused as the server refuses.
    uint32_t entry = FarEntry(handler);
    if (entry == 0) return 1;
    return CgiCall(API_CGI_REGISTER, name, entry, 0);
}

uint16_t ClientCgiAttach(const char* name) { return ClientCgiRegister(name, ClientCgiHandler); }

int16_t ClientCgiUnregister(const char* name) {
    CgiCall(API_CGI_UNREGISTER, name, 0, 0);
    return 0;
}

int16_t ClientCgiReplyFile(const char* name, const char* path) {
    CgiCall(API_CGI_REPLY_FILE, name, FarText(path), 0);
    return 0;
}

int16_t ClientCgiReplyBuffer(const char* name, const char* data, int16_t length) {
    uint32_t size = length > 0 ? static_cast<uint32_t>(length) : 1;
    CgiCall(API_CGI_REPLY_BUFFER, name, FarPointer(data, size), static_cast<uint16_t>(length));
    return 0;
}

int16_t ClientCgiReplyError(const char* name, const char* message) {
    int n = snprintf(ErrorPage, sizeof ErrorPage,
                     "<html><head><title>CGI ERROR</title></head><body><h2>%s: %s</h2></body></html>",
                     name, message);
    if (n < 0) n = 0;
    if (n >= static_cast<int>(sizeof ErrorPage)) n = sizeof ErrorPage - 1;
    return ClientCgiReplyBuffer(name, ErrorPage, static_cast<int16_t>(n));
}

void ClientCgiHandler(const char* query) {
    size_t n = strnlen(query, sizeof QueryBuffer - 1);
    memcpy(QueryBuffer, query, n);
    QueryBuffer[n] = '\0';
    __atomic_store_n(&QueryPending, 1, __ATOMIC_RELEASE);
}

const char* ClientCgiPoll() {
    if (__atomic_load_n(&QueryPending, __ATOMIC_ACQUIRE) == 0) return nullptr;
    __atomic_store_n(&QueryPending, 0, __ATOMIC_RELAXED);
    return QueryBuffer;
}

int ClientPollEvent() {
    // The keyboard is looked at once per tick; a waiting key wins over a pending query.
    uint32_t tick = BiosTickCount();
    if (tick != LastTick) {
        LastTick = tick;
        if (BiosKeyAvailable()) return 1;
    }
    if (__atomic_load_n(&QueryPending, __ATOMIC_ACQUIRE) != 0) return 2;
    return 0;
}

int ClientWaitEvent() {
    for (;;) {
        int event = ClientPollEvent();
        if (event != 0) return event;
        // Where the machine would spin, the host sleeps until a key or the next tick.
        CpuHalt();
    }
}

void ClientKeyboardOpen() { KeyboardOpen(); }

void ClientKeyboardClose() { KeyboardClose(); }

int ClientReadKey() { return BiosReadKey(); }
