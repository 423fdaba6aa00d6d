// TCP blocks over host stream sockets, and the shared listening sockets of passive opens.
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/bios/bios_clock.h"
#include "platform/irq/halt.h"
#include "platform/stack/stack_internal.h"
#include "platform/stack/stack_start.h"

namespace {

constexpr int STACK_LISTENERS = 10;     // at most one per port of a passive open
// Connections the host queues beyond the passive blocks: a burst of clients waits there instead
// of retransmitting its connection request after a second or more.
constexpr int HOST_LISTEN_BACKLOG = 128;

// Listeners: a slot is the host listening socket of one port (fd -1 free); made by
// StackHoldPort, closed by StackReleaseUnheldPorts; full means the port cannot be held.
// `end` is one past the last slot in use, so that a poll looks at the ports in use only.
struct HostListener {
    int fd;
    uint16_t port;
};

// releaseDue: something happened since the last release that can leave a port unused by the
// stack (a new listener, a closed TCP block, a passive block that took its connection), so a
// poll must look again; the socket layer calls StackReleaseUnheldPorts itself whenever its own
// answer to the port-held check may have changed.
struct TcpState {
    HostListener listeners[STACK_LISTENERS];
    int end;
    bool releaseDue;
    bool (*portHeld)(uint16_t port, int16_t type);
    bool ready;
};

TcpState g_tcp;

void EnsureReady() {
    if (g_tcp.ready) return;
    for (HostListener& l : g_tcp.listeners) l.fd = -1;
    g_tcp.ready = true;
}

}  // namespace

void ClearBlock(StackSocket* s) {
    ForgetTransmitOf(s);
    s->kind = STACK_BLOCK_FREE;
    s->tcpState = TCP_STATE_CLOSED;
    s->fd = -1;
    s->ownsFd = false;
    s->passive = false;
    s->unaccepted = false;
    s->peerClosed = false;
    s->corked = false;
    s->sendShut = false;
    s->localPort = 0;
    s->remoteAddr = 0;
    s->remotePort = 0;
    s->peerAddr = 0;
    s->peerPort = 0;
    s->activityTick = 0;
    s->readSeen = false;
    s->readTick = 0;
    s->readWaits = 0;
    s->readDrained = false;
    s->dgramLength = 0;
    s->dgramRead = 0;
    s->heldEnd = STACK_HELD_NOTHING;
    s->next = nullptr;
}

namespace {

bool PassiveWaiting(uint16_t port) {
    for (StackSocket* s = g_openBlocks; s; s = s->next)
        if (s->kind == STACK_BLOCK_TCP && s->passive && s->tcpState == TCP_STATE_LISTEN && s->localPort == port)
            return true;
    return false;
}

// The port's first passive block in LISTEN, to take a connection; null when there is none, or
// while a passive block of the port holds a connection that accept has not taken yet. *more:
// another passive block of the port is in LISTEN after it.
StackSocket* PassiveToTake(uint16_t port, bool* more) {
    StackSocket* first = nullptr;
    *more = false;
    for (StackSocket* s = g_openBlocks; s; s = s->next) {
        if (s->kind != STACK_BLOCK_TCP || s->localPort != port) continue;
        if (s->unaccepted) return nullptr;
        if (!s->passive || s->tcpState != TCP_STATE_LISTEN) continue;
        if (first) *more = true;
        else first = s;
    }
    return first;
}

// The configured maximum segment size. Without an MSS key the host keeps the size it derives
// from the interface (on Ethernet about the default of 1400; on loopback far more, which spares
// every reply dozens of segments). The host also keeps its own when it refuses the value.
void SetSegmentSize(int fd) {
    int mss = StackSettings.mss;
    if (StackSettings.mssGiven && mss > 0) setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
}

// The stack gathers a block's writes in its transmit buffer and hands them to the host only
// where they are meant to leave, so the host must not hold them back any longer for a segment.
void SendAtOnce(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// An active open in SYN_SENT: has the host finished the handshake?
void PollConnecting(StackSocket* s) {
    pollfd p = {s->fd, POLLOUT, 0};
    if (poll(&p, 1, 0) > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) {
            s->tcpState = TCP_STATE_ESTABLISHED;
            s->activityTick = BiosTickCount();
            return;
        }
        MarkDead(s);
        return;
    }
    // The socket delay bounds an unanswered request (0: the host's own retries decide).
    StackTimer limit = {s->activityTick, TicksFor(StackSettings.sockDelay)};
    if (StackSettings.sockDelay != 0 && StackTimedOut(&limit)) MarkDead(s);
}

// The FIN or reset that the receive of the connection's first bytes found, now that the block
// reads or is polled as it would have found it on the host; false when there was none.
bool TakeHeldEnd(StackSocket* s) {
    int8_t end = s->heldEnd;
    if (end == STACK_HELD_NOTHING) return false;
    s->heldEnd = STACK_HELD_NOTHING;
    if (end == STACK_HELD_FIN) {
        s->peerClosed = true;
        s->tcpState = TCP_STATE_CLOSE_WAIT;
    } else {
        MarkDead(s);
    }
    return true;
}

// An open connection: notices the peer's FIN or a reset when nothing is left to read.
void PollConnected(StackSocket* s) {
    if (s->fd < 0 || s->peerClosed) return;
    if (s->dgramRead < s->dgramLength || TakeHeldEnd(s)) return;
    int waiting = 0;
    if (ioctl(s->fd, FIONREAD, &waiting) == 0 && waiting > 0) return;
    char probe;
    ssize_t n = recv(s->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
        s->peerClosed = true;
        s->tcpState = TCP_STATE_CLOSE_WAIT;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        MarkDead(s);
    }
}

}  // namespace

void NoteRead(StackSocket* s, bool drained) {
    s->readSeen = true;
    s->readTick = BiosTickCount();
    s->readWaits = HaltWaitsBegun();
    s->readDrained = drained;
}

bool HeldForReading(const StackSocket* s) {
    return s->kind == STACK_BLOCK_TCP && (s->dgramRead < s->dgramLength || s->heldEnd != STACK_HELD_NOTHING);
}

bool ReadJustNow(const StackSocket* s, const uint32_t* tickNow) {
    if (!s->readSeen || s->readWaits != HaltWaitsBegun()) return false;
    return s->readTick == (tickNow ? *tickNow : BiosTickCount());
}

void MarkDead(StackSocket* s) {
    ForgetTransmitOf(s);   // nothing can deliver those bytes any more
    s->tcpState = TCP_STATE_CLOSED;
    s->corked = false;
    s->dgramLength = 0;   // what the block held of its first bytes goes with the connection
    s->dgramRead = 0;
    s->heldEnd = STACK_HELD_NOTHING;
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
}

void StackSetPortHeldCheck(bool (*held)(uint16_t port, int16_t type)) {
    g_tcp.portHeld = held;
    g_tcp.releaseDue = true;
}

int ListenerFd(uint16_t port) {
    EnsureReady();
    for (int i = 0; i < g_tcp.end; ++i) {
        const HostListener& l = g_tcp.listeners[i];
        if (l.fd >= 0 && l.port == port) return l.fd;
    }
    return -1;
}

bool StackHoldPort(uint16_t port) {
    EnsureReady();
    if (ListenerFd(port) >= 0) return true;
    for (int i = 0; i < STACK_LISTENERS; ++i) {
        HostListener& l = g_tcp.listeners[i];
        if (l.fd >= 0) continue;
        int fd = OpenBoundSocket(SOCK_STREAM, port, BIND_LISTENER);
        if (fd < 0) return false;
        SetSegmentSize(fd);   // accepted connections inherit both
        SendAtOnce(fd);
        if (listen(fd, HOST_LISTEN_BACKLOG) != 0) {
            close(fd);
            return false;
        }
        l.fd = fd;
        l.port = port;
        if (i >= g_tcp.end) g_tcp.end = i + 1;
        g_tcp.releaseDue = true;   // a port that nothing holds is let go at the next poll
        HaltWatchFd(fd);
        return true;
    }
    return false;
}

void StackReleaseUnheldPorts() {
    EnsureReady();
    g_tcp.releaseDue = false;
    for (int i = 0; i < g_tcp.end; ++i) {
        HostListener& l = g_tcp.listeners[i];
        if (l.fd < 0 || PassiveWaiting(l.port)) continue;
        if (g_tcp.portHeld && g_tcp.portHeld(l.port, 0)) continue;
        DropArrivals(l.port);
        CloseHostSocket(l.fd);
        l.fd = -1;
    }
    while (g_tcp.end > 0 && g_tcp.listeners[g_tcp.end - 1].fd < 0) --g_tcp.end;
}

void ReleaseUnheldPortsIfDue() {
    if (g_tcp.releaseDue) StackReleaseUnheldPorts();
}

int StackListenersInUse() {
    EnsureReady();
    int n = 0;
    for (int i = 0; i < g_tcp.end; ++i)
        if (g_tcp.listeners[i].fd >= 0) ++n;
    return n;
}

void CloseAllListeners() {
    EnsureReady();
    DropArrivals(0);
    for (HostListener& l : g_tcp.listeners) {
        CloseHostSocket(l.fd);
        l.fd = -1;
    }
    g_tcp.end = 0;
    g_tcp.releaseDue = false;
}

void PollListeners() {
    EnsureReady();
    NoticeArrivalTraffic();
    // The tick read for a connection taken from the host in this poll also dates a handover in
    // it: both happen in the same moment of the pass.
    uint32_t tick = 0;
    bool tickRead = false;
    for (int i = 0; i < g_tcp.end; ++i) {
        const HostListener& l = g_tcp.listeners[i];
        if (l.fd < 0) continue;
        // A listening socket that the wait just before saw quiet has completed nothing since.
        if (HaltMayBeReady(l.fd) && TakeFromHost(l.fd, l.port, &tick)) tickRead = true;
        // One connection at a time goes to a passive block, the oldest that spoke: the socket
        // layer's accept takes the lowest child that holds one, so with two held a connection
        // in a higher child could wait behind every newer one. The rest wait here. With none
        // that spoke there is nothing to hand over.
        if (!ArrivalsSpokeWaiting()) continue;
        bool more;
        StackSocket* s = PassiveToTake(l.port, &more);
        if (!s || !TakeSpokenArrival(l.port, s)) continue;
        s->ownsFd = true;
        s->tcpState = TCP_STATE_ESTABLISHED;
        s->unaccepted = true;
        s->activityTick = tickRead ? tick : BiosTickCount();
        // The first in LISTEN took it: with none after it, the stack no longer waits on the port.
        if (!more) g_tcp.releaseDue = true;
    }
}

bool StackTcpOpen(StackSocket* s, uint16_t localPort, uint32_t remoteAddr, uint16_t remotePort) {
    ClearBlock(s);
    int fd = OpenBoundSocket(SOCK_STREAM, localPort, BIND_OR_ANY);
    if (fd < 0) return false;
    SendAtOnce(fd);
    SetSegmentSize(fd);
    sockaddr_in to = HostAddress(remoteAddr, remotePort);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        close(fd);
        return false;
    }
    s->kind = STACK_BLOCK_TCP;
    s->tcpState = TCP_STATE_SYN_SENT;
    s->fd = fd;
    s->ownsFd = true;
    s->localPort = localPort;
    s->remoteAddr = remoteAddr;
    s->remotePort = remotePort;
    s->peerAddr = remoteAddr;
    s->peerPort = remotePort;
    s->activityTick = BiosTickCount();
    LinkBlock(s);
    return true;
}

bool StackTcpListen(StackSocket* s, uint16_t localPort) {
    ClearBlock(s);
    if (!StackHoldPort(localPort)) return false;
    s->kind = STACK_BLOCK_TCP;
    s->tcpState = TCP_STATE_LISTEN;
    s->passive = true;
    s->localPort = localPort;
    LinkBlock(s);
    return true;
}

bool StackClose(StackSocket* s) {
    if (s->kind == STACK_BLOCK_FREE) return true;
    UnlinkBlock(s);
    bool delivered = true;
    if (s->kind == STACK_BLOCK_UDP) {
        CloseDatagram(s);
    } else {
        g_tcp.releaseDue = true;   // it may have been its port's last passive block
        // What the block wrote goes first; a connection found dead there loses it. A send dates
        // the block's activity with the tick it reads: the tick of this moment, for the look below.
        bool sends = TransmitHolds(s);
        delivered = FlushTransmitOf(s, true);
        if (s->fd >= 0) {
            // Read off what the peer already sent, so that the host closes with a FIN, not a reset;
            // nothing when the peer's FIN was seen, or a read just now left nothing behind it.
            char scratch[512];
            bool nothingLeft = s->peerClosed || (s->readDrained && ReadJustNow(s, sends ? &s->activityTick : nullptr));
            for (int i = 0; i < 1024 && !nothingLeft; ++i)
                if (recv(s->fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) break;
            // The close alone sends what is left and the FIN behind it, as a shutdown of the
            // sending side would (no other process holds the socket: it closes on exec). So the
            // host takes the connection down later, as the peer's FIN comes, in the peer's time
            // and not in this pass's.
            close(s->fd);
        }
    }
    ClearBlock(s);
    return delivered;
}

bool StackShutdown(StackSocket* s) {
    if (s->kind != STACK_BLOCK_TCP || s->fd < 0) return false;
    if (s->tcpState != TCP_STATE_ESTABLISHED && s->tcpState != TCP_STATE_CLOSE_WAIT) return false;
    if (s->sendShut) return true;
    // The FIN carries a partial segment that the flush leaves to it, as at the close.
    if (!FlushTransmitOf(s, true) || s->fd < 0) return false;
    shutdown(s->fd, SHUT_WR);
    s->sendShut = true;
    return true;
}

int StackRead(StackSocket* s, void* buf, int len) {
    if (len <= 0) return 0;
    if (s->kind == STACK_BLOCK_UDP) return ReadDatagram(s, buf, len);
    if (s->kind != STACK_BLOCK_TCP || s->fd < 0) return 0;
    if (s->tcpState == TCP_STATE_SYN_SENT) PollConnecting(s);
    if (s->tcpState != TCP_STATE_ESTABLISHED && s->tcpState != TCP_STATE_CLOSE_WAIT) return 0;
    // A request must have left before its answer is looked for.
    if (!FlushTransmitOf(s, false)) return 0;
    // The first bytes, taken with the connection, come before anything the host holds now.
    int held = s->dgramLength - s->dgramRead;
    if (held > 0) {
        int n = held < len ? held : len;
        memcpy(buf, s->dgram + s->dgramRead, static_cast<size_t>(n));
        s->dgramRead = static_cast<int16_t>(s->dgramRead + n);
        // The receive that took them stays the block's read; it left nothing behind only while
        // every read of them also took fewer bytes than it asked for, as a host read would have.
        s->readDrained = s->readDrained && n < len;
        return n;
    }
    if (TakeHeldEnd(s)) return 0;
    ssize_t n = recv(s->fd, buf, static_cast<size_t>(len), MSG_DONTWAIT);
    if (n >= 0) NoteRead(s, n < len);
    if (n > 0) {
        s->activityTick = s->readTick;
        return static_cast<int>(n);
    }
    if (n == 0) {
        s->peerClosed = true;
        s->tcpState = TCP_STATE_CLOSE_WAIT;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        MarkDead(s);
    }
    return 0;
}

int StackWrite(StackSocket* s, const void* buf, int len) {
    if (len <= 0) return 0;
    if (s->kind == STACK_BLOCK_UDP) return WriteDatagram(s, buf, len);
    // An active open still in progress: wait until the host finished or gave up the handshake.
    for (;;) {
        if (s->kind != STACK_BLOCK_TCP || s->fd < 0) return 0;
        if (s->tcpState == TCP_STATE_SYN_SENT) PollConnecting(s);
        if (s->tcpState != TCP_STATE_SYN_SENT) break;
        StackWait(s, true);
    }
    if (s->fd < 0 || (s->tcpState != TCP_STATE_ESTABLISHED && s->tcpState != TCP_STATE_CLOSE_WAIT)) return 0;
    if (s->sendShut) return 0;
    return BufferedWrite(s, static_cast<const uint8_t*>(buf), len);
}

int StackBytesWaiting(StackSocket* s) {
    if (s->kind == STACK_BLOCK_UDP) {
        FillDatagram(s);
        return s->dgramLength - s->dgramRead;
    }
    if (s->kind != STACK_BLOCK_TCP || s->fd < 0) return 0;
    if (!FlushTransmitOf(s, false)) return 0;   // as before a read: the answer may depend on it
    int held = s->dgramLength - s->dgramRead;
    int waiting = 0;
    if (ioctl(s->fd, FIONREAD, &waiting) != 0 || waiting < 0) return held;
    return held + waiting;
}

bool StackPollSocket(StackSocket* s) {
    if (s->kind == STACK_BLOCK_UDP) return s->fd >= 0;
    if (s->kind != STACK_BLOCK_TCP) return false;
    switch (s->tcpState) {
        case TCP_STATE_LISTEN: PollListeners(); return true;
        case TCP_STATE_SYN_SENT: PollConnecting(s); return s->tcpState != TCP_STATE_CLOSED;
        case TCP_STATE_ESTABLISHED:
        case TCP_STATE_CLOSE_WAIT:
            PollConnected(s);
            if (s->tcpState == TCP_STATE_CLOSED) return false;
            return !s->peerClosed || StackBytesWaiting(s) > 0;
        default: return false;
    }
}

int16_t StackTcpState(StackSocket* s) {
    if (s->kind != STACK_BLOCK_TCP) return TCP_STATE_CLOSED;
    if (s->tcpState == TCP_STATE_SYN_SENT) PollConnecting(s);
    return s->tcpState;
}

// The polls live beside what they run, so that a poll with nothing to do costs no calls.
void StackPoll() {
    PollListeners();
    StackPollTraffic();
}

void StackPollTraffic() {
    CloseInactive();
    ReleaseUnheldPortsIfDue();
}

void CloseInactive() {
    if (StackSettings.inactive == 0) return;
    for (StackSocket* s = g_openBlocks; s; s = s->next) {
        if (s->kind != STACK_BLOCK_TCP || s->fd < 0) continue;
        if (s->tcpState != TCP_STATE_ESTABLISHED && s->tcpState != TCP_STATE_CLOSE_WAIT) continue;
        StackTimer idle = {s->activityTick, TicksFor(StackSettings.inactive)};
        if (!StackTimedOut(&idle)) continue;
        shutdown(s->fd, SHUT_RDWR);
        MarkDead(s);
    }
}

void StackResetConnectionsAtExit() {
    ResetArrivalsAtExit();
    for (StackSocket* s = g_openBlocks; s; s = s->next) {
        if (s->kind != STACK_BLOCK_TCP || s->fd < 0) continue;
        ForgetTransmitOf(s);
        linger hard = {1, 0};
        setsockopt(s->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(s->fd);
        s->fd = -1;
        s->tcpState = TCP_STATE_CLOSED;
    }
}
