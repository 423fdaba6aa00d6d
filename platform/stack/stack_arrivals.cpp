// Arrived connections: what the host's listening sockets completed, held until the client speaks.
//
// A passive block is handed only a connection whose first bytes, FIN or reset have arrived, so a
// client that connects and stays silent never holds the server pass in its first receive. The
// stack takes completed connections off the host's queue at once (a queue full of silent ones
// would keep new clients out), except while one of the port that spoke still waits for its block,
// and keeps them here, watched by the idle wait, until they speak, until STACK_SILENT_SECONDS
// pass (they are closed), or until a newer connection needs the room of the oldest silent one.
// Connections that spoke wait here for a passive block in arrival order.
//
// Whether a new connection spoke is asked by receiving from it: a request that came with its
// connection is then read off the host by the same call that tells, into a holding buffer, and the
// passive block that takes the connection is served from there (stack.h, "First bytes").
#include <cerrno>
#include <cstring>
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

// Holding buffers for the first bytes of connections that spoke with their arrival, until a
// passive block takes them: as many as a burst of clients at a time usually leaves waiting for a
// block. An arrival that finds none free is looked at with a poll and read by its block.
constexpr int ARRIVAL_HOLDS = 8;
constexpr int ARRIVAL_HOLD_BYTES = 1024;
static_assert(ARRIVAL_HOLD_BYTES <= STACK_DATAGRAM_BUFFER, "a block holds what a holding buffer does");

// Arrivals.entries: a slot is one connection the host completed on a listening port (fd -1 free);
// taken by TakeFromHost, left by TakeSpokenArrival (to a passive block) or closed here. When all
// are in use the oldest silent one is closed for a newer connection; with none silent, the rest
// wait in the host's queue.
struct ArrivedConnection {
    int fd;
    uint16_t port;          // the listening port that took it
    bool spoke;             // its first bytes, a FIN or a reset arrived
    // What the receive at its arrival took (firstSeen: that receive was made and found it spoke):
    // held bytes in holds[hold] (-1 none), or the end it found, with the read's time.
    bool firstSeen;
    int8_t hold;
    int16_t heldLength;
    int8_t heldEnd;         // STACK_HELD_*
    uint32_t readTick;
    uint32_t readWaits;
    uint32_t peerAddr;
    uint16_t peerPort;
    uint32_t arrivedTick;
    uint32_t order;         // arrival count: the oldest has the lowest
};

// silent and spoken count the entries in use of each kind, so that a pass with no arrivals (every
// pass of a datagram exchange) looks at none of the entries; `end` is one past the last entry in
// use, so that the walks go over the few entries a burst filled (the lowest free one is taken),
// not over the whole table.
struct Arrivals {
    ArrivedConnection entries[STACK_ARRIVALS];
    int end;
    uint32_t nextOrder;
    int silent;
    int spoken;
    uint8_t holds[ARRIVAL_HOLDS][ARRIVAL_HOLD_BYTES];
    bool holdUsed[ARRIVAL_HOLDS];
    bool ready;
};

Arrivals g_arrivals;

void EnsureReady() {
    if (g_arrivals.ready) return;
    for (ArrivedConnection& a : g_arrivals.entries) {
        a.fd = -1;
        a.hold = -1;
    }
    g_arrivals.ready = true;
}

void FreeHold(ArrivedConnection& a) {
    if (a.hold >= 0) g_arrivals.holdUsed[a.hold] = false;
    a.hold = -1;
}

// The entry no longer holds a connection.
void Release(ArrivedConnection& a) {
    a.fd = -1;
    FreeHold(a);
    while (g_arrivals.end > 0 && g_arrivals.entries[g_arrivals.end - 1].fd < 0) --g_arrivals.end;
}

void Drop(ArrivedConnection& a) {
    CloseHostSocket(a.fd);
    --(a.spoke ? g_arrivals.spoken : g_arrivals.silent);
    Release(a);
}

void MarkSpoke(ArrivedConnection& a) {
    a.spoke = true;
    --g_arrivals.silent;
    ++g_arrivals.spoken;
    HaltUnwatchFd(a.fd);   // it waits for a passive block now, no longer for the client
}

// Readable means bytes, a FIN or a reset: whatever it is, the receive that follows will tell.
bool Spoke(short revents) { return (revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

int FreeHoldIndex() {
    for (int i = 0; i < ARRIVAL_HOLDS; ++i)
        if (!g_arrivals.holdUsed[i]) return i;
    return -1;
}

// Has the new connection spoken? With a holding buffer free, one receive both tells and takes its
// first bytes (or its FIN, or its reset); without, a poll tells, and its block reads from the
// host socket itself.
// The receive follows the arrival at once, so it takes the arrival's tick as its own.
bool SpokeOnArrival(ArrivedConnection& a) {
    int hold = FreeHoldIndex();
    if (hold < 0) {
        pollfd p = {a.fd, POLLIN, 0};
        return poll(&p, 1, 0) > 0 && Spoke(p.revents);
    }
    ssize_t n = recv(a.fd, g_arrivals.holds[hold], ARRIVAL_HOLD_BYTES, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    a.firstSeen = true;
    a.readTick = a.arrivedTick;
    a.readWaits = HaltWaitsBegun();
    if (n > 0) {
        a.hold = static_cast<int8_t>(hold);
        a.heldLength = static_cast<int16_t>(n);
        g_arrivals.holdUsed[hold] = true;
    } else {
        a.heldEnd = n == 0 ? STACK_HELD_FIN : STACK_HELD_RESET;
    }
    return true;
}

bool SpokeWaitingOn(uint16_t port) {
    if (g_arrivals.spoken == 0) return false;
    for (int i = 0; i < g_arrivals.end; ++i) {
        const ArrivedConnection& a = g_arrivals.entries[i];
        if (a.fd >= 0 && a.spoke && a.port == port) return true;
    }
    return false;
}

ArrivedConnection* FreeEntry() {
    for (ArrivedConnection& a : g_arrivals.entries)
        if (a.fd < 0) return &a;
    return nullptr;
}

ArrivedConnection* OldestSilent() {
    ArrivedConnection* oldest = nullptr;
    for (int i = 0; i < g_arrivals.end; ++i) {
        ArrivedConnection& a = g_arrivals.entries[i];
        if (a.fd >= 0 && !a.spoke && (!oldest || a.order < oldest->order)) oldest = &a;
    }
    return oldest;
}

}  // namespace

void NoticeArrivalTraffic() {
    EnsureReady();
    if (g_arrivals.silent == 0) return;
    pollfd fds[STACK_ARRIVALS];
    ArrivedConnection* of[STACK_ARRIVALS];
    nfds_t count = 0;
    for (int i = 0; i < g_arrivals.end; ++i) {
        ArrivedConnection& a = g_arrivals.entries[i];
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

bool TakeFromHost(int listenFd, uint16_t port, uint32_t* tick) {
    EnsureReady();
    bool took = false;
    // Bounded: a flood of connections cannot keep one poll of the stack going.
    for (int taken = 0; taken < STACK_ARRIVALS; ++taken) {
        // While a connection of the port that spoke waits for its block, the rest wait in the
        // host's queue: the pass serves that one first, and one taken now would wait behind it,
        // its request read passes before its block reads on (so that its close must look again
        // for bytes behind it) or, with no holding buffer free, with a look and a receive of its
        // own. A busy pass so takes one connection and serves it in the same pass.
        if (SpokeWaitingOn(port)) return took;
        ArrivedConnection* slot = FreeEntry();
        ArrivedConnection* victim = slot ? nullptr : OldestSilent();
        if (!slot && !victim) return took;   // every entry spoke: the rest wait in the host's queue
        sockaddr_in peer;
        socklen_t len = sizeof peer;
        int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return took;
        if (victim) {
            Drop(*victim);
            slot = victim;
        }
        *tick = BiosTickCount();
        took = true;
        *slot = ArrivedConnection{fd, port, false, false, -1, 0, STACK_HELD_NOTHING, 0, 0,
                                  peer.sin_addr.s_addr, ntohs(peer.sin_port), *tick,
                                  g_arrivals.nextOrder++};
        int index = static_cast<int>(slot - g_arrivals.entries);
        if (index >= g_arrivals.end) g_arrivals.end = index + 1;
        ++g_arrivals.silent;
        // A request usually arrives with its connection: no round through the idle wait then,
        // and the pass has its work, so the host's queue is left for the next poll (silent ones
        // are taken on until it is empty, so none of them can fill it).
        if (SpokeOnArrival(*slot)) {
            slot->spoke = true;
            --g_arrivals.silent;
            ++g_arrivals.spoken;
            return took;
        }
        HaltWatchFd(fd);
    }
    return took;
}

bool TakeSpokenArrival(uint16_t port, StackSocket* s) {
    EnsureReady();
    if (g_arrivals.spoken == 0) return false;
    ArrivedConnection* oldest = nullptr;
    for (int i = 0; i < g_arrivals.end; ++i) {
        ArrivedConnection& a = g_arrivals.entries[i];
        if (a.fd >= 0 && a.spoke && a.port == port && (!oldest || a.order < oldest->order)) oldest = &a;
    }
    if (!oldest) return false;
    s->fd = oldest->fd;
    s->peerAddr = oldest->peerAddr;
    s->peerPort = oldest->peerPort;
    if (oldest->firstSeen) {
        // The receive at the arrival was the block's first read: bytes, a FIN or a reset.
        int n = oldest->heldLength;
        if (n > 0) memcpy(s->dgram, g_arrivals.holds[oldest->hold], static_cast<size_t>(n));
        s->dgramLength = static_cast<int16_t>(n);
        s->dgramRead = 0;
        s->heldEnd = oldest->heldEnd;
        if (oldest->heldEnd != STACK_HELD_RESET) {
            s->readSeen = true;
            s->readTick = oldest->readTick;
            s->readWaits = oldest->readWaits;
            s->readDrained = n < ARRIVAL_HOLD_BYTES;
        }
    }
    --g_arrivals.spoken;
    Release(*oldest);
    return true;
}

bool ArrivalsSpokeWaiting() {
    EnsureReady();
    return g_arrivals.spoken > 0;
}

void DropArrivals(uint16_t port) {
    EnsureReady();
    for (int i = 0; i < g_arrivals.end; ++i) {
        ArrivedConnection& a = g_arrivals.entries[i];
        if (a.fd >= 0 && (port == 0 || a.port == port)) Drop(a);
    }
}

void ResetArrivalsAtExit() {
    EnsureReady();
    for (int i = 0; i < g_arrivals.end; ++i) {
        ArrivedConnection& a = g_arrivals.entries[i];
        if (a.fd < 0) continue;
        linger hard = {1, 0};
        setsockopt(a.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        Drop(a);
    }
}

int StackArrivalsWaiting() {
    EnsureReady();
    int n = 0;
    for (int i = 0; i < g_arrivals.end; ++i) n += g_arrivals.entries[i].fd >= 0 ? 1 : 0;
    return n;
}
