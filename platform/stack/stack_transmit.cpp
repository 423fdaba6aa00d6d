// The transmit buffer of TCP blocks: what the server writes reaches the host in few sends.
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "platform/bios/bios_clock.h"
#include "platform/irq/halt.h"
#include "platform/stack/stack_internal.h"

namespace {

// The transmit buffer: bytes that one TCP block wrote and the host has not been given yet.
// Owned by at most one block (owner nullptr: free); a write of another block sends the owner's
// bytes first and takes it over; a full buffer is sent as soon as more bytes come.
struct TransmitBuffer {
    StackSocket* owner;
    int length;
    uint8_t bytes[STACK_TRANSMIT_BUFFER];
};

TransmitBuffer g_tx;

// A peer that takes nothing for STACK_SEND_STALL_SECONDS: the connection is reset (the host
// would otherwise keep retrying an orphaned connection to a closed window) and the block is dead.
void AbortStalled(StackSocket* s) {
    linger hard = {1, 0};
    setsockopt(s->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    MarkDead(s);
}

// Hands bytes to the host, waiting for room while the peer keeps taking bytes. `more`: bytes of
// the same write follow at once, so the host may keep a partial segment for them. A failed send,
// or a wait without progress for STACK_SEND_STALL_SECONDS, marks the block dead (which also drops
// what the buffer held for it); false then.
bool SendAll(StackSocket* s, const uint8_t* p, int len, bool more) {
    int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    int sent = 0;
    bool waiting = false;   // the stall timer runs only while no byte is taken
    StackTimer stall = {0, 0};
    while (sent < len) {
        if (s->fd < 0) return false;
        ssize_t n = send(s->fd, p + sent, static_cast<size_t>(len - sent), flags);
        if (n > 0) {
            sent += static_cast<int>(n);
            waiting = false;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!waiting) stall = StackTimeoutIn(STACK_SEND_STALL_SECONDS);
            waiting = true;
            if (StackTimedOut(&stall)) {
                AbortStalled(s);
                return false;
            }
            CpuHaltOn(s->fd, true);   // not StackWait: that would flush the buffer being sent
        } else {
            MarkDead(s);
            return false;
        }
    }
    s->activityTick = BiosTickCount();
    return true;
}

// Sends what the buffer holds and frees it; false when its owner was found dead meanwhile.
bool SendHeld(bool more) {
    StackSocket* s = g_tx.owner;
    bool ok = g_tx.length == 0 || SendAll(s, g_tx.bytes, g_tx.length, more);
    g_tx.owner = nullptr;
    g_tx.length = 0;
    return ok;
}

// Whether the host still holds the connection up: a reset or an error that arrived since the
// block's last host call. One look per reply, when the block takes the buffer.
bool ConnectionStands(StackSocket* s) {
    pollfd p = {s->fd, POLLOUT, 0};
    if (poll(&p, 1, 0) < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) return true;
    MarkDead(s);
    return false;
}

void Append(const uint8_t* p, int len) {
    memcpy(g_tx.bytes + g_tx.length, p, static_cast<size_t>(len));
    g_tx.length += len;
}

}  // namespace

int BufferedWrite(StackSocket* s, const uint8_t* p, int len) {
    // 1. Another block's bytes leave first; the block that takes the buffer checks its connection
    //    once, so a peer that reset before this write is noticed on it.
    if (g_tx.owner != s) {
        SendHeld(false);
        if (!ConnectionStands(s)) return 0;
        g_tx.owner = s;
    }
    int taken = 0;
    while (len - taken > STACK_TRANSMIT_BUFFER - g_tx.length) {
        int rest = len - taken;
        if (g_tx.length > 0) {
            // 2. Fill the buffer up and send it whole; this write's further bytes follow.
            int room = STACK_TRANSMIT_BUFFER - g_tx.length;
            Append(p + taken, room);
            taken += room;
            if (!SendHeld(true)) return taken - room;
            g_tx.owner = s;
            continue;
        }
        // 3. An empty buffer and more than it holds: whole buffers' worth straight from the
        //    caller's memory, leaving a remainder for the buffer (so the host's partial segment
        //    always has a later flush that pushes it).
        int direct = (rest - 1) / STACK_TRANSMIT_BUFFER * STACK_TRANSMIT_BUFFER;
        if (!SendAll(s, p + taken, direct, true)) return taken;
        taken += direct;
    }
    // 4. What fits stays until a flush point (a full buffer too: it goes when more bytes come).
    Append(p + taken, len - taken);
    return len;
}

bool FlushTransmitOf(StackSocket* s, bool closing) {
    if (g_tx.owner != s) return true;
    // The orderly close that follows pushes a partial segment out together with the FIN.
    return SendHeld(closing);
}

void ForgetTransmitOf(StackSocket* s) {
    if (g_tx.owner != s) return;
    g_tx.owner = nullptr;
    g_tx.length = 0;
}

void StackFlushAll() { SendHeld(false); }

bool StackTransmitFree() { return g_tx.owner == nullptr && g_tx.length == 0; }

namespace {

// Hands the host what it takes without waiting: the count, or -1 when the connection failed
// (the block is then dead).
int SendWithoutWaiting(StackSocket* s, const uint8_t* p, int len) {
    int sent = 0;
    while (sent < len) {
        ssize_t n = send(s->fd, p + sent, static_cast<size_t>(len - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<int>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            MarkDead(s);
            return -1;
        }
    }
    if (sent > 0) s->activityTick = BiosTickCount();
    return sent;
}

}  // namespace

int StackWriteNow(StackSocket* s, const void* buf, int len) {
    if (len <= 0) return 0;
    if (s->kind == STACK_BLOCK_UDP) return WriteDatagram(s, buf, len);
    if (s->kind != STACK_BLOCK_TCP || s->fd < 0) return -1;
    if (s->tcpState == TCP_STATE_SYN_SENT) return 0;   // nothing can leave before the handshake
    if (s->tcpState != TCP_STATE_ESTABLISHED && s->tcpState != TCP_STATE_CLOSE_WAIT) return -1;
    // Another block's held bytes stay where they are: sending them could wait on a peer that
    // does not read, and their order matters only on their own connection. They leave at the
    // next flush point as always.
    // This block's held bytes must leave whole before these can follow them.
    if (g_tx.owner == s) {
        int held = g_tx.length;
        int sent = SendWithoutWaiting(s, g_tx.bytes, held);
        ForgetTransmitOf(s);
        if (sent < 0) return -1;
        if (sent < held) return 0;
    }
    return SendWithoutWaiting(s, static_cast<const uint8_t*>(buf), len);
}
