// Moving bytes: recv, send, sendfile, recvfrom and sendto.
#include <cstring>

#include "net/socket_internal.h"
#include "platform/dos/dos_file.h"

namespace {

// The reason a stream call refuses a slot that is not an open stream socket.
int16_t NotOpenStream(const SocketSlot& slot) {
    if (slot.state == SOCK_FREE || slot.type != SOCK_STREAM_TYPE) return SOCK_EBADF;
    return SOCK_EPIPE;
}

// A receive that found nothing: false with the call's result in *result (0 when the peer closed
// and everything was read, a failure on a non-blocking socket or once the limit has passed); true
// after a wait, to read again. The receive limit is taken at the first empty read, so bytes that
// are there already cost no reading of the clock.
bool WaitToReceive(const SocketSlot& slot, StackTimer* deadline, bool* limitTaken, int16_t* result) {
    if (!StackPollSocket(slot.block)) {
        *result = 0;
        return false;
    }
    if (slot.blocking == 0) {
        *result = SockFail(SOCK_EWOULDBLOCK);
        return false;
    }
    if (!*limitTaken) {
        *deadline = StackTimeoutIn(RECEIVE_LIMIT_SECONDS);
        *limitTaken = true;
    }
    if (StackTimedOut(deadline)) {
        *result = SockFail(SOCK_ETIMEDOUT);
        return false;
    }
    StackWait(slot.block, false);
    return true;
}

}  // namespace

int16_t recv(int16_t s, void* buf, int16_t len, int16_t flags) {
    SockErrno = 0;
    if (flags != 0) return SockFail(SOCK_EINVAL);
    if (!ValidDescriptor(s)) return SockFail(SOCK_EBADF);
    // The stack runs only when polled: what arrived is taken in before the slot is looked at.
    StackPollTraffic();
    SocketSlot& slot = g_sock.slots[s];
    if (slot.state != SOCK_OPEN || slot.type != SOCK_STREAM_TYPE) return SockFail(NotOpenStream(slot));
    // Whatever is buffered; with nothing yet, wait up to the receive limit (or the socket's own
    // deadline).
    char* p = static_cast<char*>(buf);
    int16_t total = 0;
    StackTimer deadline = slot.receiveDeadline;
    bool limitTaken = slot.hasDeadline != 0;
    while (len > 0) {
        int n = StackRead(slot.block, p, len);
        if (n > 0) {
            total = static_cast<int16_t>(total + n);
            p += n;
            // A read that found fewer bytes than it could take has emptied the stack's buffer:
            // reading again would only find nothing.
            if (n < len) return total;
            len = static_cast<int16_t>(len - n);
            continue;
        }
        if (total > 0) return total;
        int16_t result;
        if (!WaitToReceive(slot, &deadline, &limitTaken, &result)) return result;
    }
    return total;   // len reached; a len of 0 or less reads nothing
}

int16_t send(int16_t s, const void* buf, int16_t len, int16_t flags) {
    SockErrno = 0;
    if (flags != 0 && flags != SOCK_MSG_DONTWAIT) return SockFail(SOCK_EINVAL);
    if (!ValidDescriptor(s)) return SockFail(SOCK_EBADF);
    SocketSlot& slot = g_sock.slots[s];
    if (slot.state != SOCK_OPEN || slot.type != SOCK_STREAM_TYPE) return SockFail(NotOpenStream(slot));
    // The stack's write waits until every byte is taken, whatever the blocking flag says; with
    // SOCK_MSG_DONTWAIT it takes what the connection can take now, and short of all is a failure.
    if (flags == SOCK_MSG_DONTWAIT && len > 0) {
        int now = StackWriteNow(slot.block, buf, len);
        if (now == len) return len;
        return SockFail(now < 0 ? SOCK_EPIPE : SOCK_EWOULDBLOCK);
    }
    int taken = len > 0 ? StackWrite(slot.block, buf, len) : 0;
    // Short of all: 0 while the connection is still established (as for a len of 0), a failure
    // once it is closing or its sending side was shut.
    if (len > 0 && taken == len) return len;
    if (StackTcpState(slot.block) == TCP_STATE_ESTABLISHED && !slot.block->sendShut) return 0;
    return SockFail(SOCK_EPIPE);
}

int16_t shutdown(int16_t s, int16_t how) {
    SockErrno = 0;
    if (!ValidDescriptor(s)) return SockFail(SOCK_EBADF);
    SocketSlot& slot = g_sock.slots[s];
    if (slot.state == SOCK_FREE || slot.type != SOCK_STREAM_TYPE) return SockFail(SOCK_EBADF);
    if (how != SOCK_SHUT_WR) return SockFail(SOCK_EINVAL);
    // A pre-opened child still in LISTEN has no connection to shut yet.
    if (slot.state != SOCK_OPEN) return SockFail(SOCK_ENOTCONN);
    int16_t state = StackTcpState(slot.block);
    if (state == TCP_STATE_CLOSED) return SockFail(SOCK_EPIPE);
    if (state != TCP_STATE_ESTABLISHED && state != TCP_STATE_CLOSE_WAIT) return SockFail(SOCK_ENOTCONN);
    if (!StackShutdown(slot.block)) return SockFail(SOCK_EPIPE);
    return 0;
}

namespace {

// sendfile's bytes where the stack cannot send from the file: read and written 1024 at a time.
constexpr int FILE_PIECE = 1024;
char FilePiece[FILE_PIECE];

// The count sent (fewer than len when the file ended or a read failed), or -1 when the
// connection died.
int32_t SendFilePieces(StackSocket* block, int file, int32_t len) {
    int32_t total = 0;
    while (total < len) {
        int want = len - total < FILE_PIECE ? static_cast<int>(len - total) : FILE_PIECE;
        int32_t n = DosRead(file, FilePiece, static_cast<uint16_t>(want));
        if (n <= 0) break;
        if (StackWrite(block, FilePiece, static_cast<int>(n)) != n) return -1;
        total += n;
        if (n < want) break;   // a short read: that was the file's end
    }
    return total;
}

}  // namespace

int32_t sendfile(int16_t s, int file, int32_t len, int16_t flags) {
    SockErrno = 0;
    if (flags != 0) return SockFail(SOCK_EINVAL);
    if (!ValidDescriptor(s)) return SockFail(SOCK_EBADF);
    SocketSlot& slot = g_sock.slots[s];
    if (slot.state != SOCK_OPEN || slot.type != SOCK_STREAM_TYPE) return SockFail(NotOpenStream(slot));
    if (len <= 0) return 0;
    // Straight from the file where the stack can; otherwise through the layer's piece.
    int32_t sent = StackWriteFile(slot.block, file, len);
    if (sent == STACK_NO_FILE_TRANSFER) sent = SendFilePieces(slot.block, file, len);
    // A file that ended early gives a short count; only a connection that died is a failure.
    if (sent < 0) return SockFail(SOCK_EPIPE);
    return sent;
}

int16_t recvfrom(int16_t s, void* buf, int16_t len, int16_t flags, sockaddr_in* from, int16_t* fromlen) {
    if (!ValidDescriptor(s)) return SockFail(SOCK_EBADF);
    if (flags != 0) return SockFail(SOCK_EINVAL);
    // The stack runs only when polled: what arrived is taken in before the slot is looked at.
    StackPollTraffic();
    SocketSlot& slot = g_sock.slots[s];
    if (slot.state == SOCK_FREE || slot.type != SOCK_DGRAM_TYPE) return SockFail(SOCK_EBADF);
    // Not yet open: open towards the given sender (none given: any peer).
    if (slot.state == SOCK_CREATED || slot.state == SOCK_BOUND) {
        sockaddr_in any = {};
        any.sin_family = static_cast<uint16_t>(AF_INET_FAMILY);
        const sockaddr_in* peer = from ? from : &any;
        int16_t peerLen = from && fromlen ? *fromlen : static_cast<int16_t>(sizeof any);
        if (connect(s, peer, peerLen) != 0) return -1;
    }
    if (slot.state != SOCK_OPEN) return SockFail(SOCK_EBADF);
    if (len <= 0) return 0;
    // The latest datagram, or a part of it not read before; else wait up to the limit.
    StackTimer deadline = {0, 0};
    bool limitTaken = false;
    int n;
    for (;;) {
        n = StackRead(slot.block, buf, len);
        if (n > 0) break;
        int16_t result;
        if (!WaitToReceive(slot, &deadline, &limitTaken, &result)) return result;
    }
    // The sender's address, where the caller's record has room for it.
    if (from && fromlen) {
        if (*fromlen >= static_cast<int16_t>(sizeof(sockaddr_in))) {
            from->sin_family = static_cast<uint16_t>(AF_INET_FAMILY);
            from->sin_port = SockHtons(slot.block->peerPort);
            from->sin_addr = slot.block->peerAddr;
            memset(from->sin_zero, 0, sizeof from->sin_zero);
            *fromlen = sizeof(sockaddr_in);
        } else {
            *fromlen = 0;
        }
    }
    // The next datagram may come from any peer.
    StackClearPeer(slot.block);
    return static_cast<int16_t>(n);
}

int16_t sendto(int16_t s, const void* buf, int16_t len, int16_t flags, const sockaddr_in* to, int16_t tolen) {
    SockErrno = 0;
    if (!ValidDescriptor(s)) return SockFail(SOCK_EBADF);
    if (flags != 0 || tolen < static_cast<int16_t>(sizeof(sockaddr_in)) || to == nullptr)
        return SockFail(SOCK_EINVAL);
    SocketSlot& slot = g_sock.slots[s];
    if (slot.state == SOCK_FREE || slot.type != SOCK_DGRAM_TYPE) return SockFail(SOCK_EBADF);
    // A datagram leaves from the slot's port, so a created slot takes an ephemeral one first.
    if (slot.state == SOCK_CREATED) AssignEphemeralPort(s);
    // A temporary path from our port; it sends through our own host socket on that port. When one
    // of ours holds the port already (the socket is open, as a server's is), the datagram leaves
    // through it at once: the path would only borrow that host socket. A path needs a free block
    // either way.
    if (g_sock.blocksTaken >= STACK_SOCKETS) return SockFail(SOCK_ENOBUFS);
    int direct = StackSendFromPort(slot.localPort, to->sin_addr, SockNtohs(to->sin_port), buf, len);
    if (direct != STACK_PORT_NOT_HELD) return len > 0 && direct == len ? len : 0;
    StackSocket* path = TakeBlock();
    if (!path) return SockFail(SOCK_ENOBUFS);
    if (!StackUdpOpen(path, slot.localPort, to->sin_addr, SockNtohs(to->sin_port))) {
        ReturnBlock(path);
        return SockFail(SOCK_ECONNREFUSED);
    }
    int written = len > 0 ? StackWrite(path, buf, len) : 0;
    StackClose(path);
    ReturnBlock(path);
    // A write that did not complete gives 0; the slot's own state does not change (an open
    // datagram socket keeps receiving).
    return len > 0 && written == len ? len : 0;
}
