// Shared between the stack's own files: the list of open blocks, the listening sockets, host
// address helpers.
#pragma once
#include <netinet/in.h>

#include "platform/stack/stack.h"

// Open blocks, linked through StackSocket::next (the owner's memory; no limit of our own).
extern StackSocket* g_openBlocks;
void LinkBlock(StackSocket* s);
void UnlinkBlock(StackSocket* s);

// The host address our sockets bind to: the own address when the host holds it, else any.
uint32_t BindAddress();
// Forgets what BindAddress found (the own address changed).
void ForgetBindAddress();
inline sockaddr_in HostAddress(uint32_t addr, uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = addr;
    return a;
}

// How OpenBoundSocket binds. BIND_EXACT: the port or nothing. BIND_OR_ANY: a port the host
// refuses is replaced by one the host chooses. BIND_LISTENER: the port or nothing, and shared
// with the connections that an earlier listener on it left behind (SO_REUSEADDR), so a restarted
// server gets its port back at once. Only stream listeners share: a datagram port belongs to the
// one socket that holds it, so a second program cannot take the datagrams meant for it.
constexpr int BIND_EXACT = 0;
constexpr int BIND_OR_ANY = 1;
constexpr int BIND_LISTENER = 2;
// Creates a non-blocking host socket of this type bound to BindAddress():port (port 0: the host
// chooses). -1 when the host refuses.
int OpenBoundSocket(int type, uint16_t port, int how);
void CloseHostSocket(int fd);
// A TCP block whose connection failed: closed, its host socket gone, its held bytes dropped.
void MarkDead(StackSocket* s);
// A read of the block's host socket got bytes (`drained`: fewer than it asked for) or the FIN;
// ReadJustNow: that read was in this tick with no wait since (see stack.h, "What the host
// already answered"); tickNow: the tick count just read, if the caller has it (else it is read).
void NoteRead(StackSocket* s, bool drained);
bool ReadJustNow(const StackSocket* s, const uint32_t* tickNow = nullptr);
// A TCP block holds first bytes not read yet, or the FIN or reset found after them.
bool HeldForReading(const StackSocket* s);

// The transmit buffer (stack_transmit.cpp). BufferedWrite takes an open TCP block's bytes (see
// StackWrite). FlushTransmitOf sends what the block holds there, if anything (`closing`: the
// orderly close follows at once); false when the connection was found dead. ForgetTransmitOf
// drops the block's held bytes (a dead or cleared block).
int BufferedWrite(StackSocket* s, const uint8_t* p, int len);
bool FlushTransmitOf(StackSocket* s, bool closing);
// The transmit buffer holds bytes of this block (its flush will send them).
bool TransmitHolds(const StackSocket* s);
void ForgetTransmitOf(StackSocket* s);

// Arrived connections (stack_arrivals.cpp), held until the client speaks; see the top comment
// there. NoticeArrivalTraffic marks those whose first bytes, FIN or reset came and closes those
// silent for STACK_SILENT_SECONDS; TakeFromHost takes what a listening socket completed (true
// when it took a connection, with the tick it read for the last one in *tick);
// TakeSpokenArrival gives the oldest that spoke on a port to a passive block (its host socket,
// peer and first bytes: see "First bytes" in stack.h);
// ArrivalsSpokeWaiting tells the idle wait that some wait for one; DropArrivals closes a port's
// (0: all).
constexpr int STACK_ARRIVALS = 128;
void NoticeArrivalTraffic();
bool TakeFromHost(int listenFd, uint16_t port, uint32_t* tick);
bool TakeSpokenArrival(uint16_t port, StackSocket* s);
bool ArrivalsSpokeWaiting();
void DropArrivals(uint16_t port);
void ResetArrivalsAtExit();

// The listening socket of a port, or -1 (StackHoldPort makes it).
int ListenerFd(uint16_t port);
// Takes what the host's listening sockets completed and moves connections that spoke into
// passive blocks in LISTEN.
void PollListeners();
void CloseAllListeners();
// StackReleaseUnheldPorts when the stack's own use of a port may have ended since it last ran
// (every change of the socket layer's answer comes with its own call).
void ReleaseUnheldPortsIfDue();
// Resets every open TCP connection (program exit).
void StackResetConnectionsAtExit();
// A block back to its free, closed values (not linked).
void ClearBlock(StackSocket* s);
// Ticks in so many seconds of the BIOS clock.
uint32_t TicksFor(uint16_t seconds);
// Closes TCP connections without traffic for the inactivity time-out (0: never).
void CloseInactive();

// Datagram receive: pulls the next waiting datagram into the block when its buffer is used up.
void FillDatagram(StackSocket* s);
int ReadDatagram(StackSocket* s, void* buf, int len);
int WriteDatagram(StackSocket* s, const void* buf, int len);
void CloseDatagram(StackSocket* s);

// The host's name servers (/etc/resolv.conf), at most max: how many were found.
int StackHostNameServers(uint32_t* out, int max);
