/*
 * Plain BSD socket calls give the tests TCP and UDP endpoints over IPv4, each wait bounded by a
 * caller's limit in milliseconds. Transfers that may need several rounds turn that limit into one
 * deadline, try the socket first, and poll for the remaining time only when it has nothing to give
 * or no room. Sockets are passed around as bare descriptors, which the caller owns and must close.
 * Most failures come back as -1, false or port 0, so a test can check them itself.
 */
#include "tests/support/loopback_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The host must be a dotted IPv4 address, since inet_pton looks up no names.
sockaddr_in Address(const char* host, uint16_t port) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host, &a.sin_addr);
    return a;
}

// Milliseconds left until `end`, at least 0.
int Left(std::chrono::steady_clock::time_point end) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    // Poll takes a negative timeout as "wait for ever", so a deadline already passed must become
    // 0.
    return ms > 0 ? static_cast<int>(ms) : 0;
}

std::chrono::steady_clock::time_point After(int ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

// True also when poll reports an error or hangup, which it does unasked; the socket call that
// follows finds out which.
bool WaitFor(int fd, short events, int ms) {
    pollfd p = {fd, events, 0};
    int r;
    do r = poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

}  // namespace

std::string LoopbackOwnAddress() {
    std::mt19937 random(static_cast<unsigned>(std::random_device{}()) ^ static_cast<unsigned>(getpid()));
    return "127." + std::to_string(1 + random() % 250) + "." + std::to_string(random() % 256) + "." +
           std::to_string(1 + random() % 250);
}

// Tries up to 200 ports from 20000 to 59999 and returns 0 if none is free. A port counts only if
// both TCP and UDP can bind it. Both probes are closed before the return, so the port is not
// reserved for the caller.
uint16_t LoopbackFreePort(const char* host) {
    static std::mt19937 random(static_cast<unsigned>(std::random_device{}()) ^ static_cast<unsigned>(getpid()));
    for (int tries = 0; tries < 200; ++tries) {
        uint16_t port = static_cast<uint16_t>(20000 + random() % 40000);
        int tcp = socket(AF_INET, SOCK_STREAM, 0);
        int udp = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = Address(host, port);
        bool free = bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(tcp);
        close(udp);
        if (free) return port;
    }
    return 0;
}

int LoopbackConnect(uint16_t port, const char* host, int waitMs, int receiveBuffer) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Before the connect, so that the window the client offers is small from the handshake on.
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a = Address(host, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // The socket turns writable when the handshake ends, whether it succeeded or was refused;
        // SO_ERROR below tells which.
        if (errno != EINPROGRESS || !WaitFor(fd, POLLOUT, waitMs)) {
            close(fd);
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

// False can come after part of the data has gone out.
bool LoopbackSend(int fd, const void* data, size_t n, int waitMs) {
    const char* p = static_cast<const char*>(data);
    auto end = After(waitMs);
    while (n > 0) {
        // Without MSG_NOSIGNAL, a peer that has closed could end the test process by SIGPIPE
        // instead of giving an error.
        ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent > 0) {
            p += sent;
            n -= static_cast<size_t>(sent);
        } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitFor(fd, POLLOUT, Left(end))) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool LoopbackSend(int fd, const std::string& text) { return LoopbackSend(fd, text.data(), text.size()); }

// Returns 0 when the peer has closed and -1 on timeout or error. Data already queued is returned
// even with a wait of 0, because recv comes before the deadline check.
int LoopbackReceive(int fd, void* buf, size_t cap, int waitMs) {
    auto end = After(waitMs);
    for (;;) {
        ssize_t n = recv(fd, buf, cap, MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EAGAIN && errno != EINTR) return -1;
        int left = Left(end);
        if (left == 0 || !WaitFor(fd, POLLIN, left)) return -1;
    }
}

std::string LoopbackReceiveUntilClose(int fd, int waitMs, bool* closed) {
    std::string all;
    auto end = After(waitMs);
    if (closed) *closed = false;
    char buf[4096];
    for (;;) {
        int n = LoopbackReceive(fd, buf, sizeof buf, Left(end));
        if (n > 0) {
            all.append(buf, static_cast<size_t>(n));
            continue;
        }
        // A timeout or a reset leaves the flag false, and the text gathered so far is still
        // returned.
        if (n == 0 && closed) *closed = true;
        return all;
    }
}

// Reads and drops pending data until the connection ends; a timeout counts as no reset.
bool LoopbackWasReset(int fd, int waitMs) {
    auto end = After(waitMs);
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // After the peer's FIN a reset no longer shows in recv; the connection's state tells:
        // CLOSE-WAIT after an orderly close, CLOSED when a reset followed.
        if (n == 0) {
            // Gives a reset that closely follows the FIN time to arrive before the state is read.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            tcp_info info = {};
            socklen_t len = sizeof info;
            return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE;
        }
        if (n < 0 && errno == ECONNRESET) return true;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n < 0) {
            int left = Left(end);
            if (left == 0 || !WaitFor(fd, POLLIN, left)) return false;
        }
    }
}

void LoopbackClose(int fd) {
    if (fd >= 0) close(fd);
}

void LoopbackShutdownWrite(int fd) {
    if (fd >= 0) shutdown(fd, SHUT_WR);
}

void LoopbackAbort(int fd) {
    if (fd < 0) return;
    // Lingering for zero seconds makes close drop unsent data and send a reset instead of a FIN.
    linger hard = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

int LoopbackListen(uint16_t port, const char* host) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    // Lets a test listen again on a port whose earlier connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = Address(host, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int LoopbackAccept(int listenFd, int waitMs) {
    if (!WaitFor(listenFd, POLLIN, waitMs)) return -1;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags
    // are given again.
    return accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

int LoopbackUdpOpen(uint16_t port, const char* host) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = Address(host, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Tells which port the system chose after a bind to port 0.
uint16_t LoopbackLocalPort(int fd) {
    sockaddr_in a;
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

bool LoopbackUdpSend(int fd, uint16_t port, const void* data, size_t n, const char* host) {
    sockaddr_in a = Address(host, port);
    return sendto(fd, data, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == static_cast<ssize_t>(n);
}

bool LoopbackUdpSend(int fd, uint16_t port, const std::string& text, const char* host) {
    return LoopbackUdpSend(fd, port, text.data(), text.size(), host);
}

// A result of 0 is an empty datagram, not a close. A datagram longer than the buffer is cut to its
// size and the rest is lost.
int LoopbackUdpReceive(int fd, void* buf, size_t cap, int waitMs, uint16_t* fromPort) {
    auto end = After(waitMs);
    for (;;) {
        sockaddr_in from;
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, cap, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) {
            if (fromPort) *fromPort = ntohs(from.sin_port);
            return static_cast<int>(n);
        }
        if (errno != EAGAIN && errno != EINTR) return -1;
        int left = Left(end);
        if (left == 0 || !WaitFor(fd, POLLIN, left)) return -1;
    }
}
