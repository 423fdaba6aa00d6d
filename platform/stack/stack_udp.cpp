// Datagram blocks over host datagram sockets.
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/irq/halt.h"
#include "platform/stack/stack_internal.h"

namespace {

// A host datagram socket of ours that already holds this local port, or -1.
int HeldDatagramFd(uint16_t port) {
    if (port == 0) return -1;
    for (StackSocket* s = g_openBlocks; s; s = s->next)
        if (s->kind == STACK_BLOCK_UDP && s->ownsFd && s->fd >= 0 && s->localPort == port) return s->fd;
    return -1;
}

}  // namespace

bool StackUdpOpen(StackSocket* s, uint16_t localPort, uint32_t remoteAddr, uint16_t remotePort) {
    ClearBlock(s);
    int fd = HeldDatagramFd(localPort);
    bool owns = fd < 0;
    if (owns) {
        // A path open to any peer is a receiving port and must get exactly that port; a path to
        // one peer may leave from a port the host chooses when another program holds ours.
        fd = OpenBoundSocket(SOCK_DGRAM, localPort, remoteAddr != 0 ? BIND_OR_ANY : BIND_EXACT);
        if (fd < 0) return false;
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        HaltWatchFd(fd);
    }
    s->kind = STACK_BLOCK_UDP;
    s->fd = fd;
    s->ownsFd = owns;
    s->localPort = localPort;
    s->remoteAddr = remoteAddr;
    s->remotePort = remotePort;
    LinkBlock(s);
    return true;
}

void CloseDatagram(StackSocket* s) {
    if (s->ownsFd) CloseHostSocket(s->fd);
    s->fd = -1;
}

void FillDatagram(StackSocket* s) {
    if (s->kind != STACK_BLOCK_UDP || !s->ownsFd || s->fd < 0) return;
    if (s->dgramRead < s->dgramLength) return;
    if (!HaltMayBeReady(s->fd)) return;   // the wait just before saw no datagram come
    // Bounded: datagrams from peers other than the one the block was opened to are dropped.
    for (int tries = 0; tries < 64; ++tries) {
        sockaddr_in from;
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(s->fd, s->dgram, sizeof s->dgram, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        uint16_t fromPort = ntohs(from.sin_port);
        if (s->remoteAddr != 0 && from.sin_addr.s_addr != s->remoteAddr) continue;
        if (s->remotePort != 0 && fromPort != s->remotePort) continue;
        s->dgramLength = static_cast<int16_t>(n);
        s->dgramRead = 0;
        s->peerAddr = from.sin_addr.s_addr;
        s->peerPort = fromPort;
        return;
    }
}

int ReadDatagram(StackSocket* s, void* buf, int len) {
    FillDatagram(s);
    int n = s->dgramLength - s->dgramRead;
    if (n > len) n = len;
    if (n <= 0) return 0;
    memcpy(buf, s->dgram + s->dgramRead, static_cast<size_t>(n));
    s->dgramRead = static_cast<int16_t>(s->dgramRead + n);
    return n;
}

namespace {

// One datagram from host socket fd: len when it left whole, else 0.
int SendDatagram(int fd, uint32_t addr, uint16_t port, const void* buf, int len) {
    if (fd < 0 || addr == 0 || port == 0) return 0;
    sockaddr_in to = HostAddress(addr, port);
    ssize_t n = sendto(fd, buf, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&to), sizeof to);
    return n == len ? len : 0;
}

}  // namespace

int WriteDatagram(StackSocket* s, const void* buf, int len) {
    uint32_t addr = s->remoteAddr ? s->remoteAddr : s->peerAddr;
    uint16_t port = s->remoteAddr ? s->remotePort : s->peerPort;
    return SendDatagram(s->fd, addr, port, buf, len);
}

int StackSendFromPort(uint16_t localPort, uint32_t addr, uint16_t port, const void* buf, int len) {
    int fd = HeldDatagramFd(localPort);
    if (fd < 0) return STACK_PORT_NOT_HELD;
    if (len <= 0) return 0;
    return SendDatagram(fd, addr, port, buf, len);
}

void StackClearPeer(StackSocket* s) {
    s->peerAddr = 0;
    s->peerPort = 0;
}
