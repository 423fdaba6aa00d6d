// The stack's list of open blocks, polling, waiting, time-outs and address helpers.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/bios/bios_clock.h"
#include "platform/irq/halt.h"
#include "platform/stack/stack_internal.h"
#include "platform/stack/stack_start.h"

StackSocket* g_openBlocks = nullptr;

namespace {

StackSocket* g_lastBlock = nullptr;   // the list's last block, where the next one is linked

// What BindAddress found for which own address (valid while `known`).
struct BindChoice {
    bool known;
    uint32_t ownAddress;
    uint32_t bindAddress;
};
BindChoice g_bind;

// The idle wait's pending check: work that the host's descriptors no longer show. Before the
// machine halts, nothing may stay held back in the transmit buffer.
bool WorkWaiting() {
    StackFlushAll();
    if (ArrivalsSpokeWaiting()) return true;
    for (StackSocket* s = g_openBlocks; s; s = s->next) {
        if (s->unaccepted) return true;
        if (s->kind == STACK_BLOCK_UDP && s->dgramRead < s->dgramLength) return true;
    }
    return false;
}

}  // namespace

void LinkBlock(StackSocket* s) {
    HaltSetPendingCheck(WorkWaiting);
    s->next = nullptr;
    if (g_openBlocks == nullptr) g_openBlocks = s;
    else g_lastBlock->next = s;
    g_lastBlock = s;
}

void UnlinkBlock(StackSocket* s) {
    StackSocket* before = nullptr;
    for (StackSocket** p = &g_openBlocks; *p; before = *p, p = &(*p)->next) {
        if (*p == s) {
            *p = s->next;
            if (g_lastBlock == s) g_lastBlock = before;
            break;
        }
    }
    s->next = nullptr;
}

uint32_t BindAddress() {
    uint32_t own = StackSettings.ownAddress;
    if (g_bind.known && g_bind.ownAddress == own) return g_bind.bindAddress;
    // The host holds the address when a socket can be bound to it.
    uint32_t chosen = INADDR_ANY;
    if (own != 0) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = HostAddress(own, 0);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) chosen = own;
        if (fd >= 0) close(fd);
    }
    g_bind = BindChoice{true, own, chosen};
    return chosen;
}

void ForgetBindAddress() { g_bind.known = false; }

int OpenBoundSocket(int type, uint16_t port, int how) {
    int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (how == BIND_LISTENER) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in a = HostAddress(BindAddress(), port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    a.sin_port = 0;
    if (port != 0 && how == BIND_OR_ANY && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return fd;
    close(fd);
    return -1;
}

void CloseHostSocket(int fd) {
    if (fd < 0) return;
    HaltUnwatchFd(fd);
    close(fd);
}

void StackMarkAccepted(StackSocket* s) { s->unaccepted = false; }

bool StackConnectionHeld() {
    for (StackSocket* s = g_openBlocks; s; s = s->next)
        if (s->unaccepted) return true;
    return false;
}

void StackWait(StackSocket* s, bool forWrite) {
    StackFlushAll();   // nothing waits while written bytes are held back
    if (s == nullptr || s->fd < 0) {
        CpuHalt();
        return;
    }
    if (!forWrite && HeldForReading(s)) return;   // the first bytes are there to read already
    CpuHaltOn(s->fd, forWrite);
}

uint32_t StackOwnAddress() { return StackSettings.ownAddress; }

uint32_t StackAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint8_t bytes[4] = {a, b, c, d};
    uint32_t addr;
    memcpy(&addr, bytes, 4);
    return addr;
}

uint32_t StackDottedToAddress(const char* text) {
    // Four decimal parts 0..255 separated by dots, nothing else.
    unsigned parts[4];
    int count = 0;
    const char* p = text;
    while (count < 4) {
        if (*p < '0' || *p > '9') return 0;
        unsigned v = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<unsigned>(*p - '0');
            if (++digits > 3 || v > 255) return 0;
            ++p;
        }
        parts[count++] = v;
        if (count < 4) {
            if (*p != '.') return 0;
            ++p;
        }
    }
    if (*p != '\0') return 0;
    return StackAddress(static_cast<uint8_t>(parts[0]), static_cast<uint8_t>(parts[1]),
                        static_cast<uint8_t>(parts[2]), static_cast<uint8_t>(parts[3]));
}

void StackAddressToDotted(uint32_t addr, char* out, int size) {
    uint8_t b[4];
    memcpy(b, &addr, 4);
    snprintf(out, static_cast<size_t>(size), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

uint32_t TicksFor(uint16_t seconds) {
    // 1193180 / 65536 ticks a second, as the BIOS counts them.
    return static_cast<uint32_t>((static_cast<uint64_t>(seconds) * 1193180u) / 65536u);
}

StackTimer StackTimeoutIn(uint16_t seconds) { return StackTimer{BiosTickCount(), TicksFor(seconds)}; }

bool StackTimedOut(const StackTimer* timer) {
    // The counter restarts at midnight; the elapsed count runs on across it.
    uint32_t now = BiosTickCount();
    uint32_t elapsed = (now + TICKS_PER_DAY - timer->startTick) % TICKS_PER_DAY;
    return elapsed >= timer->ticks;
}

void StackResetForTest() {
    while (g_openBlocks) StackClose(g_openBlocks);
    CloseAllListeners();
    ForgetBindAddress();
    StackSetFileTransferForTest(true);
}
