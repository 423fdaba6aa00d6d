// Host-side raw clients for socket tests: plain host sockets on the loopback interface, every
// wait bounded in time. The server side runs in the same process through the socket layer, so
// these never block without a bound: the host's TCP completes a connection into its listen queue
// and buffers what is sent before the server looks.
//
// Descriptors are host descriptors (not the socket layer's); close them with LoopbackClose.
// This header stays free of net/socket.h so that the host's and the layer's names do not meet.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

constexpr const char* LOOPBACK_HOST = "127.0.0.1";
constexpr int LOOPBACK_WAIT_MS = 5000;   // default bound for connects and receives

// A random own address 127.x.y.z for a test program: the loopback network answers on all of
// them, and ports (ephemeral 1024 upwards too) held on one do not meet another program's.
std::string LoopbackOwnAddress();

// A TCP port on `host` that nothing listens on right now (random, 20000..59999).
uint16_t LoopbackFreePort(const char* host = LOOPBACK_HOST);

// TCP connect to host:port; the host descriptor, or -1 when refused or not done within waitMs.
// receiveBuffer > 0: the client's receive buffer (SO_RCVBUF), for a client that reads little.
int LoopbackConnect(uint16_t port, const char* host = LOOPBACK_HOST, int waitMs = LOOPBACK_WAIT_MS,
                    int receiveBuffer = 0);
// Sends all bytes (waiting up to waitMs for room); false when the connection failed.
bool LoopbackSend(int fd, const void* data, size_t n, int waitMs = LOOPBACK_WAIT_MS);
bool LoopbackSend(int fd, const std::string& text);
// Receives what arrives within waitMs (returns as soon as some bytes came): bytes, 0 when the
// peer closed, -1 when nothing arrived in time or the connection failed.
int LoopbackReceive(int fd, void* buf, size_t cap, int waitMs = LOOPBACK_WAIT_MS);
// Receives until the peer closes or waitMs has passed in all; `closed` tells which.
std::string LoopbackReceiveUntilClose(int fd, int waitMs = LOOPBACK_WAIT_MS, bool* closed = nullptr);
// True when the peer reset the connection within waitMs (also a reset that followed its FIN);
// bytes that arrive meanwhile are read and dropped.
bool LoopbackWasReset(int fd, int waitMs = LOOPBACK_WAIT_MS);
void LoopbackClose(int fd);
// Sends a FIN (shutdown of the sending side); the connection still receives.
void LoopbackShutdownWrite(int fd);
// Closes with a reset (SO_LINGER 0): the peer sees the connection reset.
void LoopbackAbort(int fd);

// A host TCP listener on host:port (another program holding the port, or a fake server); -1 when
// the host refuses the port. LoopbackAccept waits up to waitMs for a connection: its descriptor
// or -1.
int LoopbackListen(uint16_t port, const char* host = LOOPBACK_HOST);
int LoopbackAccept(int listenFd, int waitMs = LOOPBACK_WAIT_MS);

// A UDP socket bound to host:port (port 0: the host chooses); -1 on failure.
int LoopbackUdpOpen(uint16_t port = 0, const char* host = LOOPBACK_HOST);
// The local port of a host socket.
uint16_t LoopbackLocalPort(int fd);
bool LoopbackUdpSend(int fd, uint16_t port, const void* data, size_t n, const char* host = LOOPBACK_HOST);
bool LoopbackUdpSend(int fd, uint16_t port, const std::string& text, const char* host = LOOPBACK_HOST);
// One datagram within waitMs: its length, or -1. fromPort (optional) gets the sender's port.
int LoopbackUdpReceive(int fd, void* buf, size_t cap, int waitMs = LOOPBACK_WAIT_MS, uint16_t* fromPort = nullptr);
