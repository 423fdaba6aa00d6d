// The transmit buffer of TCP blocks: what the server writes reaches the host in few sends; and
// spans of files sent from the file to the connection behind what the buffer holds.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/sendfile.h>

#include "platform/bios/bios_clock.h"
#include "platform/dos/dos_host_file.h"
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

// The wait of a host send that found no room: the stall timer runs from the first such wait
// after a byte was taken. False when the peer has taken nothing for STACK_SEND_STALL_SECONDS
// (the block is then reset and dead).
struct RoomWait {
    bool waiting;       // no byte taken since the timer started
    StackTimer stall;
};

bool WaitForRoom(StackSocket* s, RoomWait* w) {
    if (!w->waiting) w->stall = StackTimeoutIn(STACK_SEND_STALL_SECONDS);
    w->waiting = true;
    if (StackTimedOut(&w->stall)) {
        AbortStalled(s);
        return false;
    }
    CpuHaltOn(s->fd, true);   // not StackWait: that would flush the buffer being sent
    return true;
}

// Hands bytes to the host, waiting for room while the peer keeps taking bytes. `more`: bytes of
// the same write follow at once, so the host may keep a partial segment for them. A failed send,
// or a wait without progress for STACK_SEND_STALL_SECONDS, marks the block dead (which also drops
// what the buffer held for it); false then.
bool SendAll(StackSocket* s, const uint8_t* p, int len, bool more) {
    int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    int sent = 0;
    RoomWait room = {false, {0, 0}};
    while (sent < len) {
        if (s->fd < 0) return false;
        ssize_t n = send(s->fd, p + sent, static_cast<size_t>(len - sent), flags);
        if (n > 0) {
            sent += static_cast<int>(n);
            room.waiting = false;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!WaitForRoom(s, &room)) return false;
        } else {
            MarkDead(s);
            return false;
        }
    }
    s->activityTick = BiosTickCount();
    return true;
}

// A block whose file transfer corked its host socket: the partial segment the host held back
// leaves now.
void Uncork(StackSocket* s) {
    if (!s->corked) return;
    s->corked = false;
    int off = 0;
    if (s->fd >= 0) setsockopt(s->fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

// Sends what the buffer holds and frees it; false when its owner was found dead meanwhile.
// Without `more` this is a flush point: whatever the host holds back for the owner leaves too.
bool SendHeld(bool more) {
    StackSocket* s = g_tx.owner;
    bool ok = g_tx.length == 0 || SendAll(s, g_tx.bytes, g_tx.length, more);
    if (s != nullptr && !more) Uncork(s);
    g_tx.owner = nullptr;
    g_tx.length = 0;
    return ok;
}

// Whether the host still holds the connection up: a reset or an error that arrived since the
// block's last host call. One look per reply, when the block takes the buffer, unless a read
// just now answered it.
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
        if (!ReadJustNow(s) && !ConnectionStands(s)) return 0;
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

bool TransmitHolds(const StackSocket* s) { return g_tx.owner == s && g_tx.length > 0; }

void ForgetTransmitOf(StackSocket* s) {
    if (g_tx.owner != s) return;
    g_tx.owner = nullptr;
    g_tx.length = 0;
}

void StackFlushAll() {
    if (g_tx.owner != nullptr) SendHeld(false);   // a buffer without owner holds nothing
}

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
    if (s->sendShut) return -1;
    // Another block's held bytes stay where they are: sending them could wait on a peer that
    // does not read, and their order matters only on their own connection. They leave at the
    // next flush point as always.
    // This block's held bytes must leave whole before these can follow them, and none of them
    // may stay in the host behind a cork.
    Uncork(s);
    if (g_tx.owner == s) {
        int held = g_tx.length;
        int sent = SendWithoutWaiting(s, g_tx.bytes, held);
        ForgetTransmitOf(s);
        if (sent < 0) return -1;
        if (sent < held) return 0;
    }
    return SendWithoutWaiting(s, static_cast<const uint8_t*>(buf), len);
}

// ---- A span of a file, from the file to the connection -------------------------------------------

namespace {

bool g_fileTransferOff;   // test interface: as on a host without the transfer

// Errors of the host's file-to-socket call that concern the file, not the connection: the host
// cannot send from this file (or the kernel has no such call), or the file could not be read.
bool FileSideError(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ESPIPE || error == EOVERFLOW ||
           error == EIO || error == ENOMEM;
}

// The transfer writes to the connection without MSG_NOSIGNAL: a peer that is gone must fail the
// call, not end the program. A handler that the program set itself is left as it is.
void IgnoreBrokenPipes() {
    static bool done;
    if (done) return;
    done = true;
    struct sigaction now;
    if (sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int32_t StackWriteFile(StackSocket* s, int file, int32_t len) {
    if (len <= 0) return 0;
    if (s->kind != STACK_BLOCK_TCP || s->fd < 0) return -1;
    // An active open still in progress is waited for by the caller's own write.
    if (s->tcpState == TCP_STATE_SYN_SENT) return STACK_NO_FILE_TRANSFER;
    if (s->tcpState != TCP_STATE_ESTABLISHED && s->tcpState != TCP_STATE_CLOSE_WAIT) return -1;
    if (s->sendShut) return -1;
    int fd;
    int64_t position;
    if (g_fileTransferOff || !DosHostFileOf(file, &fd, &position)) return STACK_NO_FILE_TRANSFER;
    off_t at = static_cast<off_t>(position);
    IgnoreBrokenPipes();
    // 1. What the buffer holds leaves first: another block's, as at any write (this block then
    //    asks the host whether its connection stands, as a write that takes the buffer does);
    //    this block's own (a reply's header) ahead of the file's bytes. The block keeps the empty
    //    buffer, so that its next span or write goes on without asking the host again, and its
    //    host socket is corked until the next flush point: the header and the spans leave in
    //    full segments.
    if (g_tx.owner != s) {
        SendHeld(false);
        if (!ConnectionStands(s)) return -1;
    }
    if (!s->corked) {
        int on = 1;
        s->corked = setsockopt(s->fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
    }
    if (g_tx.owner == s && !SendHeld(true)) return -1;
    g_tx.owner = s;
    // 2. The file's bytes from the handle's position; the host moves `at`, not the descriptor.
    int32_t sent = 0;
    int32_t result = 0;
    RoomWait room = {false, {0, 0}};
    while (sent < len) {
        ssize_t n = sendfile(s->fd, fd, &at, static_cast<size_t>(len - sent));
        if (n > 0) {
            sent += static_cast<int32_t>(n);
            room.waiting = false;
            continue;
        }
        if (n == 0) break;   // the file's end
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (WaitForRoom(s, &room)) continue;
            result = -1;
            break;
        }
        // 3. A file the host will not send from before a byte of it left: the caller reads and
        //    writes it (where a read error also meets the disk's own error handling). After some
        //    bytes: the span ends there, as a read that fails ends a copy.
        if (FileSideError(errno)) {
            if (sent == 0) result = STACK_NO_FILE_TRANSFER;
            break;
        }
        MarkDead(s);
        result = -1;
        break;
    }
    if (sent > 0) {
        s->activityTick = BiosTickCount();
        DosHostFileAdvanced(file, static_cast<uint32_t>(sent));
    }
    return result < 0 ? result : sent;
}

void StackSetFileTransferForTest(bool on) { g_fileTransferOff = !on; }
