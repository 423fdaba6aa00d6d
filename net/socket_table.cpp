// The socket table: descriptors, binding, the listen backlog, accept, connect and close.
#include <cstring>

#include "net/network_config.h"
#include "net/socket_internal.h"

int16_t SockErrno = 0;
SocketLayer g_sock = {};

namespace {

constexpr int HOST_PORT_TRIES = 16;   // ephemeral ports tried when other host programs hold some

void ClearSlot(int16_t s) {
    g_sock.slots[s] = SocketSlot{SOCK_FREE, nullptr, 0, 0, 1, -1, 0, {0, 0}};
}

// Closes a slot's stack socket and returns its block to the pool.
void CloseBlockOf(int16_t s) {
    SocketSlot& slot = g_sock.slots[s];
    if (slot.block) {
        // The stack leaves the FIN exchange to the host, so a closed block is not alive any more
        // and nothing here waits for the peer.
        StackClose(slot.block);
        ReturnBlock(slot.block);
    }
    slot.block = nullptr;
    slot.parent = -1;
}

// One pre-opened passive connection on the listening slot's port: 0, or the reason code
// (4 no slot, 55 no block, 0 with *openFailed when the passive open itself failed).
int16_t AddChild(int16_t listener, bool* openFailed) {
    *openFailed = false;
    int16_t child = socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0);
    if (child < 0) return SOCK_ENOSLOT;
    SocketSlot& slot = g_sock.slots[child];
    slot.parent = listener;
    slot.localPort = g_sock.slots[listener].localPort;
    StackSocket* block = TakeBlock();
    if (!block) {
        ClearSlot(child);
        return SOCK_ENOBUFS;
    }
    if (!StackTcpListen(block, slot.localPort)) {
        ReturnBlock(block);
        ClearSlot(child);
        *openFailed = true;
        return 0;
    }
    slot.block = block;
    slot.state = SOCK_OPEN;
    return 0;
}

void CloseChildrenOf(int16_t listener) {
    for (int16_t d = 1; d < g_sock.highWater; ++d)
        if (g_sock.slots[d].state == SOCK_OPEN && g_sock.slots[d].parent == listener) closesocket(d);
}

void FillAddress(sockaddr_in* addr, uint32_t ip, uint16_t port) {
    addr->sin_family = static_cast<uint16_t>(AF_INET_FAMILY);
    addr->sin_port = SockHtons(port);
    addr->sin_addr = ip;
    memset(addr->sin_zero, 0, sizeof addr->sin_zero);
}

}  // namespace

StackSocket* TakeBlock() {
    for (int i = 0; i < STACK_SOCKETS; ++i) {
        if (g_sock.poolInUse[i]) continue;
        g_sock.poolInUse[i] = true;
        ++g_sock.blocksTaken;
        return &g_sock.pool[i];
    }
    return nullptr;
}

void ReturnBlock(StackSocket* block) {
    for (int i = 0; i < STACK_SOCKETS; ++i) {
        if (&g_sock.pool[i] != block) continue;
        if (g_sock.poolInUse[i]) --g_sock.blocksTaken;
        g_sock.poolInUse[i] = false;
        return;
    }
}

void AssignEphemeralPort(int16_t s) {
    auto advance = [] {
        g_sock.nextEphemeral = static_cast<uint16_t>(g_sock.nextEphemeral + 1);
        if (g_sock.nextEphemeral >= EPHEMERAL_END) g_sock.nextEphemeral = EPHEMERAL_FIRST;
    };
    // The next port that no bound, listening or open slot holds.
    uint16_t candidate = g_sock.nextEphemeral;
    for (int16_t d = 1; d < g_sock.highWater; ++d) {
        const SocketSlot& slot = g_sock.slots[d];
        bool holds = slot.state == SOCK_BOUND || slot.state == SOCK_LISTENING || slot.state == SOCK_OPEN;
        if (holds && slot.localPort == candidate) {
            advance();
            candidate = g_sock.nextEphemeral;
            d = 0;   // scan again from descriptor 1
        }
    }
    // The following request starts after it.
    advance();
    g_sock.slots[s].localPort = candidate;
    g_sock.slots[s].state = SOCK_BOUND;
}

bool SockPortHeld(uint16_t port, int16_t type) {
    for (int16_t d = 1; d < SOCKET_SLOTS; ++d) {
        const SocketSlot& slot = g_sock.slots[d];
        if (slot.state != SOCK_FREE && slot.localPort == port && slot.type == type) return true;
    }
    return false;
}

int16_t SockStartup() {
    SockErrno = 0;
    // The layer is started once and never stopped: a later start-up leaves the tables alone.
    if (g_sock.started) return 0;
    // Every slot free (0 reserved, so descriptors begin at 1), every block free.
    for (int16_t s = 0; s < SOCKET_SLOTS; ++s) ClearSlot(s);
    g_sock.slots[0].state = SOCK_RESERVED;
    for (bool& used : g_sock.poolInUse) used = false;
    g_sock.blocksTaken = 0;
    g_sock.nextEphemeral = EPHEMERAL_FIRST;
    StackSetPortHeldCheck(SockPortHeld);
    // The stack: packet driver, configuration, PPP or BOOTP, duplicate address check.
    if (!StackStart()) return SockFail(SOCK_ENETDOWN);
    g_sock.highWater = 1;
    g_sock.started = true;
    return 0;
}

void SockCleanup() {
    SockErrno = 0;
    if (!g_sock.started) return;
    for (int16_t s = 1; s < g_sock.highWater; ++s) closesocket(s);
    g_sock.highWater = 1;
}

int16_t socket(int16_t family, int16_t type, int16_t protocol) {
    SockErrno = 0;
    if (family != AF_INET_FAMILY || (type != SOCK_STREAM_TYPE && type != SOCK_DGRAM_TYPE) || protocol != 0)
        return SockFail(SOCK_EPROTONOSUPPORT);
    for (int16_t s = 1; s < SOCKET_SLOTS; ++s) {
        if (g_sock.slots[s].state != SOCK_FREE) continue;
        if (g_sock.highWater < s + 1) g_sock.highWater = static_cast<int16_t>(s + 1);
        g_sock.slots[s] = SocketSlot{SOCK_CREATED, nullptr, type, 0, 1, -1, 0, {0, 0}};
        return s;
    }
    return SockFail(SOCK_ENOSLOT);
}

int16_t bind(int16_t s, sockaddr_in* addr, int16_t addrlen) {
    SockErrno = 0;
    if (!ValidDescriptor(s)) return SockFail(SOCK_EBADF);
    if (addr == nullptr) return SockFail(SOCK_EINVAL);
    if (addr->sin_family != static_cast<uint16_t>(AF_INET_FAMILY)) return SockFail(SOCK_EAFNOSUPPORT);
    if (addrlen != static_cast<int16_t>(sizeof(sockaddr_in))) return SockFail(SOCK_EINVAL);
    // Only a created or bound slot takes an address; an open one is refused as an invalid
    // argument, a free or listening one as a bad descriptor.
    SocketSlot& slot = g_sock.slots[s];
    if (slot.state == SOCK_OPEN) return SockFail(SOCK_EINVAL);
    if (slot.state != SOCK_CREATED && slot.state != SOCK_BOUND) return SockFail(SOCK_EBADF);
    SocketSlot before = slot;
    // The layer keeps no address per slot: address 0 only tells the caller ours.
    if (addr->sin_addr == 0) addr->sin_addr = StackOwnAddress();
    // Port 0 asks for an ephemeral port, which the caller's record is told below.
    bool ephemeral = addr->sin_port == 0;
    if (ephemeral) {
        AssignEphemeralPort(s);
    } else {
        slot.localPort = SockNtohs(addr->sin_port);
        slot.state = SOCK_BOUND;
    }
    // A stream port is taken on the host now, so that a port another host program uses fails
    // here and not at the first connection; an ephemeral port moves on to the next one instead.
    if (slot.type == SOCK_STREAM_TYPE) {
        bool held = StackHoldPort(slot.localPort);
        for (int tries = 0; ephemeral && !held && tries < HOST_PORT_TRIES; ++tries) {
            AssignEphemeralPort(s);
            held = StackHoldPort(slot.localPort);
        }
        if (!held) {
            slot = before;
            return SockFail(SOCK_ECONNREFUSED);
        }
        StackReleaseUnheldPorts();   // the port this slot held before, if it changed
    }
    if (ephemeral) addr->sin_port = SockHtons(slot.localPort);
    if (slot.type == SOCK_STREAM_TYPE) return 0;
    // A datagram socket receives from any peer at once; when that open fails the slot stays bound
    // with its port.
    sockaddr_in any = {};
    any.sin_family = static_cast<uint16_t>(AF_INET_FAMILY);
    if (connect(s, &any, sizeof any) != 0) return -1;
    return 0;
}

int16_t listen(int16_t s, int16_t backlog) {
    SockErrno = 0;
    // Only a bound stream socket listens.
    if (!ValidDescriptor(s)) return SockFail(SOCK_EBADF);
    SocketSlot& slot = g_sock.slots[s];
    if (slot.state == SOCK_FREE) return SockFail(SOCK_EBADF);
    if (slot.state != SOCK_BOUND) return SockFail(SOCK_EINVAL);
    if (slot.type != SOCK_STREAM_TYPE) return SockFail(SOCK_EOPNOTSUPP);
    if (backlog <= 0) backlog = 1;
    // The backlog is made of pre-opened passive connections; any failure undoes them all.
    for (int16_t i = 0; i < backlog; ++i) {
        bool openFailed;
        int16_t code = AddChild(s, &openFailed);
        if (code != 0 || openFailed) {
            CloseChildrenOf(s);
            return SockFail(code);
        }
    }
    slot.state = SOCK_LISTENING;
    return 0;
}

int16_t accept(int16_t s, sockaddr_in* addr, int16_t* addrlen) {
    SockErrno = 0;
    // Only a listening socket accepts; a datagram socket could never have listened.
    if (!ValidDescriptor(s)) return SockFail(SOCK_EBADF);
    SocketSlot& slot = g_sock.slots[s];
    if (slot.state == SOCK_FREE) return SockFail(SOCK_EBADF);
    if (slot.state != SOCK_LISTENING)
        return SockFail(slot.type == SOCK_DGRAM_TYPE ? SOCK_EOPNOTSUPP : SOCK_EINVAL);
    // The first child whose connection request has arrived. A child leaves LISTEN only by taking
    // a connection, which its block holds as not yet accepted until it is handed out below: with
    // no block holding one, no child has one. A blocking socket waits for one without limit.
    int16_t found = -1;
    for (;;) {
        StackPoll();
        bool anyHeld = StackConnectionHeld();
        for (int16_t d = 0; anyHeld && d < g_sock.highWater && found < 0; ++d) {
            const SocketSlot& child = g_sock.slots[d];
            if (child.state == SOCK_OPEN && child.parent == s && StackTcpState(child.block) != TCP_STATE_LISTEN)
                found = d;
        }
        if (found >= 0) break;
        if (slot.blocking == 0) return SockFail(SOCK_EWOULDBLOCK);
        StackWait(nullptr, false);
    }
    // Re-arm the backlog first; without room the connection stays a child for the next accept.
    bool openFailed;
    int16_t code = AddChild(s, &openFailed);
    if (code != 0) return SockFail(code);
    // From here on the child is an ordinary connected socket.
    g_sock.slots[found].parent = -1;
    StackMarkAccepted(g_sock.slots[found].block);
    // The peer's address, where the caller's record has room for it.
    if (addr && addrlen) {
        if (*addrlen < static_cast<int16_t>(sizeof(sockaddr_in))) {
            *addrlen = 0;
        } else {
            StackSocket* block = g_sock.slots[found].block;
            FillAddress(addr, block->peerAddr, block->peerPort);
            *addrlen = sizeof(sockaddr_in);
        }
    }
    return found;
}

int16_t connect(int16_t s, const sockaddr_in* addr, int16_t addrlen) {
    if (!ValidDescriptor(s)) return SockFail(SOCK_EBADF);
    if (addr == nullptr) return SockFail(SOCK_EINVAL);
    if (addr->sin_family != static_cast<uint16_t>(AF_INET_FAMILY)) return SockFail(SOCK_EAFNOSUPPORT);
    if (addrlen != static_cast<int16_t>(sizeof(sockaddr_in))) return SockFail(SOCK_EINVAL);
    // The stack runs only when polled: what arrived is taken in before a block is chosen.
    StackPollTraffic();
    StackSocket* block = TakeBlock();
    if (!block) return SockFail(SOCK_ENOBUFS);
    // A created slot gets an ephemeral port; an open slot keeps its own block untouched.
    SocketSlot& slot = g_sock.slots[s];
    if (slot.state == SOCK_CREATED) AssignEphemeralPort(s);
    if (slot.state != SOCK_BOUND) {
        ReturnBlock(block);
        if (slot.state == SOCK_FREE) return SockFail(SOCK_EBADF);
        return SockFail(slot.state == SOCK_OPEN ? SOCK_EISCONN : SOCK_EINVAL);
    }
    slot.parent = -1;
    uint16_t remotePort = SockNtohs(addr->sin_port);
    // A datagram path to the peer (address 0: any peer).
    if (slot.type == SOCK_DGRAM_TYPE) {
        if (!StackUdpOpen(block, slot.localPort, addr->sin_addr, remotePort)) {
            ReturnBlock(block);
            return SockFail(SOCK_ECONNREFUSED);
        }
        slot.block = block;
        slot.state = SOCK_OPEN;
        return 0;
    }
    // An active open, waited for until the handshake is over (the stack's time-out ends it).
    if (!StackTcpOpen(block, slot.localPort, addr->sin_addr, remotePort)) {
        ReturnBlock(block);
        return SockFail(SOCK_ECONNREFUSED);
    }
    int16_t state = StackTcpState(block);
    // A non-blocking socket does not wait: it is open with the handshake under way, and its
    // receives tell how the handshake ends.
    if (slot.blocking == 0 && (state == TCP_STATE_SYN_SENT || state == TCP_STATE_SYN_RECEIVED)) {
        slot.block = block;
        slot.state = SOCK_OPEN;
        return SockFail(SOCK_EINPROGRESS);
    }
    while (state == TCP_STATE_SYN_SENT || state == TCP_STATE_SYN_RECEIVED) {
        StackWait(block, true);
        StackPollSocket(block);
        state = StackTcpState(block);
    }
    if (state != TCP_STATE_ESTABLISHED && state != TCP_STATE_CLOSE_WAIT) {
        // The slot stays bound with its port.
        StackClose(block);
        ReturnBlock(block);
        return SockFail(SOCK_ECONNREFUSED);
    }
    slot.block = block;
    slot.state = SOCK_OPEN;
    return 0;
}

int16_t ioctlsocket(int16_t s, uint16_t cmd, void* arg) {
    if (!ValidDescriptor(s)) return SockFail(SOCK_EBADF);
    if (arg == nullptr) return SockFail(SOCK_EINVAL);
    SocketSlot& slot = g_sock.slots[s];
    if (cmd == FIONREAD) {
        if (slot.state != SOCK_OPEN) return SockFail(SOCK_EBADF);
        uint32_t waiting = static_cast<uint32_t>(StackBytesWaiting(slot.block)) & 0xFFFF;
        memcpy(arg, &waiting, sizeof waiting);
        if (waiting == 0 && !StackPollSocket(slot.block)) return SockFail(SOCK_ENOTCONN);
        return 0;
    }
    if (cmd == FIONBIO) {
        uint8_t mode = *static_cast<const uint8_t*>(arg);
        if (mode > 1) return SockFail(SOCK_EINVAL);
        slot.blocking = mode == 0 ? 1 : 0;
        return 0;
    }
    if (cmd == FIORCVDEADLINE) {
        uint16_t seconds;
        memcpy(&seconds, arg, sizeof seconds);
        // 0 takes the deadline away: recv then takes its own limit, and no clock is read here.
        slot.hasDeadline = seconds == 0 ? 0 : 1;
        slot.receiveDeadline = seconds == 0 ? StackTimer{0, 0} : StackTimeoutIn(seconds);
        return 0;
    }
    return SockFail(SOCK_EINVAL);
}

int16_t getsockname(int16_t s, sockaddr_in* addr, int16_t* addrlen) {
    SockErrno = 0;
    // Only a slot with a port has a name.
    if (!ValidDescriptor(s)) return SockFail(SOCK_EBADF);
    const SocketSlot& slot = g_sock.slots[s];
    if (slot.state != SOCK_BOUND && slot.state != SOCK_LISTENING && slot.state != SOCK_OPEN)
        return SockFail(SOCK_EBADF);
    if (addr == nullptr || addrlen == nullptr) return SockFail(SOCK_EINVAL);
    if (*addrlen < static_cast<int16_t>(sizeof(sockaddr_in))) {
        *addrlen = 0;
        return SockFail(SOCK_EINVAL);
    }
    // The layer keeps no address per slot: the name is the stack's own address.
    FillAddress(addr, StackOwnAddress(), slot.localPort);
    *addrlen = sizeof(sockaddr_in);
    return 0;
}

int16_t closesocket(int16_t s) {
    SockErrno = 0;
    if (!ValidDescriptor(s)) return SockFail(SOCK_EBADF);
    SocketSlot& slot = g_sock.slots[s];
    switch (slot.state) {
        case SOCK_OPEN: CloseBlockOf(s); break;
        case SOCK_LISTENING: CloseChildrenOf(s); break;   // its backlog goes with it
        case SOCK_CREATED:
        case SOCK_BOUND: break;
        default: return SockFail(SOCK_EBADF);             // free, or the reserved slot 0
    }
    // The host lets go of a listening port that nothing holds any more (only stream sockets hold
    // one: a datagram socket's close leaves the answer as it was).
    bool stream = slot.type == SOCK_STREAM_TYPE;
    ClearSlot(s);
    if (stream) StackReleaseUnheldPorts();
    return 0;
}

void SockResetForTest() {
    for (int16_t s = 1; s < SOCKET_SLOTS; ++s)
        if (g_sock.slots[s].state != SOCK_FREE) closesocket(s);
    StackResetForTest();
    g_sock = SocketLayer{};
    SockErrno = 0;
}

int SockSlotsInUse() {
    int n = 0;
    for (int16_t s = 1; s < SOCKET_SLOTS; ++s)
        if (g_sock.slots[s].state != SOCK_FREE) ++n;
    return n;
}

void SockSetNextEphemeralForTest(uint16_t port) { g_sock.nextEphemeral = port; }

int SockBlocksInUse() {
    int n = 0;
    for (bool used : g_sock.poolInUse)
        if (used) ++n;
    return n;
}
