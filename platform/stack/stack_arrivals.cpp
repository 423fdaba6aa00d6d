// Arrived connections: what the host's listening sockets completed, held until the client speaks.
//
// A passive block is handed only a connection whose first bytes, FIN or reset have arrived, so a
// client that connects and stays silent never holds the server pass in its first receive. The
// stack takes completed connections off the host's queue at once (a queue full of silent ones
// would keep new clients out) and keeps them here, watched by the idle wait, until they speak,
// until STACK_SILENT_SECONDS pass (they are closed), or until a newer connection needs the room
// of the oldest silent one. Connections that spoke wait here for a passive block in arrival order.
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/bios/bios_clock.h"
#include "platform/irq/halt.h"
#include "platform/stack/stack_internal.h"

// Silent arrivals are watched by the idle wait beside the other pieces' descriptors.
static_assert(STACK_ARRIVALS + 32 <= HALT_MAX_FDS, "the idle wait watches every silent arrival");

namespace {

// Arrivals.entries: a slot is one connection the host completed on a listening port (fd -1 free);
// taken by TakeFromHost, left by TakeSpokenArrival (to a passive block) or closed here. When all
// are in use the oldest silent one is closed for a newer connection; with none silent, the rest
// wait in the host's queue.
struct ArrivedConnection {
    int fd;
    uint16_t port;          // the listening port that took it
    bool spoke;             // its first bytes, a FIN or a reset arrived
    uint32_t peerAddr;
    uint16_t peerPort;
    uint32_t arrivedTick;
    uint32_t order;         // arrival count: the oldest has the lowest
};

// silent and spoken count the entries in use of each kind, so that a pass with no arrivals (every
// pass of a datagram exchange) looks at none of the entries.
struct Arrivals {
    ArrivedConnection entries[STACK_ARRIVALS];
    uint32_t nextOrder;
    int silent;
    int spoken;
    bool ready;
};

Arrivals g_arrivals;

void EnsureReady() {
    if (g_arrivals.ready) return;
    for (ArrivedConnection& a : g_arrivals.entries) a.fd = -1;
    g_arrivals.ready = true;
}

void Drop(ArrivedConnection& a) {
    CloseHostSocket(a.fd);
    a.fd = -1;
    --(a.spoke ? g_arrivals.spoken : g_arrivals.silent);
}

void MarkSpoke(ArrivedConnection& a) {
    a.spoke = true;
    --g_arrivals.silent;
    ++g_arrivals.spoken;
    HaltUnwatchFd(a.fd);   // it waits for a passive block now, no longer for the client
}

// Readable means bytes, a FIN or a reset: whatever it is, the receive that follows will tell.
bool Spoke(short revents) { return (revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

ArrivedConnection* FreeEntry() {
    for (ArrivedConnection& a : g_arrivals.entries)
        if (a.fd < 0) return &a;
    return nullptr;
}

ArrivedConnection* OldestSilent() {
    ArrivedConnection* oldest = nullptr;
    for (ArrivedConnection& a : g_arrivals.entries)
        if (a.fd >= 0 && !a.spoke && (!oldest || a.order < oldest->order)) oldest = &a;
    return oldest;
}

}  // namespace

void NoticeArrivalTraffic() {
    EnsureReady();
    if (g_arrivals.silent == 0) return;
    pollfd fds[STACK_ARRIVALS];
    ArrivedConnection* of[STACK_ARRIVALS];
    nfds_t count = 0;
    for (ArrivedConnection& a : g_arrivals.entries) {
        if (a.fd < 0 || a.spoke) continue;
        // One that the wait just before saw silent is only judged for its silence.
        fds[count] = pollfd{HaltMayBeReady(a.fd) ? a.fd : -1, POLLIN, 0};
        of[count++] = &a;
    }
    if (count == 0) return;
    // Bytes that are there count however late they are looked at; only then is silence judged.
    bool any = false;
    for (nfds_t i = 0; i < count && !any; ++i) any = fds[i].fd >= 0;
    if (any) any = poll(fds, count, 0) > 0;
    for (nfds_t i = 0; i < count; ++i) {
        ArrivedConnection& a = *of[i];
        if (any && Spoke(fds[i].revents)) {
            MarkSpoke(a);
            continue;
        }
        StackTimer silence = {a.arrivedTick, TicksFor(STACK_SILENT_SECONDS)};
        if (StackTimedOut(&silence)) Drop(a);
    }
}

void TakeFromHost(int listenFd, uint16_t port) {
    EnsureReady();
    // Bounded: a flood of connections cannot keep one poll of the stack going.
    for (int taken = 0; taken < STACK_ARRIVALS; ++taken) {
        ArrivedConnection* slot = FreeEntry();
        ArrivedConnection* victim = slot ? nullptr : OldestSilent();
        if (!slot && !victim) return;   // every entry spoke: the rest wait in the host's queue
        sockaddr_in peer;
        socklen_t len = sizeof peer;
        int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (victim) {
            Drop(*victim);
            slot = victim;
        }
        *slot = ArrivedConnection{fd, port, false, peer.sin_addr.s_addr, ntohs(peer.sin_port),
                                  BiosTickCount(), g_arrivals.nextOrder++};
        ++g_arrivals.silent;
        // A request usually arrives with its connection: no round through the idle wait then,
        // and the pass has its work, so the host's queue is left for the next poll (silent ones
        // are taken on until it is empty, so none of them can fill it).
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && Spoke(p.revents)) {
            slot->spoke = true;
            --g_arrivals.silent;
            ++g_arrivals.spoken;
            return;
        }
        HaltWatchFd(fd);
    }
}

bool TakeSpokenArrival(uint16_t port, int* fd, uint32_t* peerAddr, uint16_t* peerPort) {
    EnsureReady();
    if (g_arrivals.spoken == 0) return false;
    ArrivedConnection* oldest = nullptr;
    for (ArrivedConnection& a : g_arrivals.entries)
        if (a.fd >= 0 && a.spoke && a.port == port && (!oldest || a.order < oldest->order)) oldest = &a;
    if (!oldest) return false;
    *fd = oldest->fd;
    *peerAddr = oldest->peerAddr;
    *peerPort = oldest->peerPort;
    oldest->fd = -1;
    --g_arrivals.spoken;
    return true;
}

bool ArrivalsSpokeWaiting() {
    EnsureReady();
    return g_arrivals.spoken > 0;
}

void DropArrivals(uint16_t port) {
    EnsureReady();
    for (ArrivedConnection& a : g_arrivals.entries)
        if (a.fd >= 0 && (port == 0 || a.port == port)) Drop(a);
}

void ResetArrivalsAtExit() {
    EnsureReady();
    for (ArrivedConnection& a : g_arrivals.entries) {
        if (a.fd < 0) continue;
        linger hard = {1, 0};
        setsockopt(a.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        Drop(a);
    }
}

int StackArrivalsWaiting() {
    EnsureReady();
    int n = 0;
    for (const ArrivedConnection& a : g_arrivals.entries) n += a.fd >= 0 ? 1 : 0;
    return n;
}
