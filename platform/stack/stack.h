// The TCP/IP stack: control blocks over the host's TCP/IP.
//
// On DOS a small TCP/IP stack runs over a packet driver; its caller owns the control blocks,
// opens, polls and closes them. On the host every control block wraps one non-blocking host
// socket and the host's TCP does the protocol work:
//   - Passive opens on one port share one host listening socket. A poll takes the connections
//     the host completed and moves one whose first bytes or FIN arrived into a passive block that
//     is still in LISTEN, oldest first, one at a time (while a passive block of the port holds a
//     connection not yet accepted, the others wait in the stack), so connections are accepted in
//     the order they spoke whichever pre-opened block takes them. A silent one is never handed over: the stack keeps up to
//     STACK_ARRIVALS of them (all ports together), closes one that stays silent for
//     STACK_SILENT_SECONDS, and closes the oldest silent one when a newer connection needs its
//     room, so silent clients can neither hold the server nor keep new ones out. Connections
//     beyond that wait in the host's queue (as dropped SYNs wait for retransmission on DOS).
//   - The host listening socket is made at bind time (StackHoldPort), so a port that another host
//     program uses is refused there. It stays open while a passive block uses it or the socket
//     layer says the port is held (the port-held check), and is closed once neither is true.
//   - A datagram path from a local port that one of our host sockets already holds sends through
//     that host socket, so a reply leaves from the receiving port and no second host socket can
//     take datagrams meant for it.
//   - A path to a given peer whose local port some other host program uses lets the host choose
//     the port; a datagram path open to any peer (a server port) must get its port or fails.
//   - Only the host listening sockets share their port (SO_REUSEADDR, so a restarted server gets
//     it back while old connections linger); a datagram port is held by one host socket alone, so
//     a second program's bind of it fails instead of taking the datagrams meant for ours.
//   - Closing a TCP block reads off what the peer already sent (so the host sends no reset),
//     starts the orderly close and leaves the rest of the FIN exchange to the host: the block is
//     free at once.
//   - Host sockets bind to the own address when the host holds it, otherwise to any address.
//   - Listening and datagram host descriptors, and arrived connections until they speak, are
//     watched by the idle wait (HaltWatchFd); established connections are not (a peer that closed
//     but is never read would wake it forever).
//     The idle wait's pending check is true while a passive block holds an arrived connection that
//     was not yet taken (StackMarkAccepted), a connection that spoke waits for a passive block, or
//     a datagram block holds unread bytes.
//   - Waits inside the stack (write, connect) block in CpuHaltOn on the block's descriptor.
//   - TCP writes gather in one transmit buffer of STACK_TRANSMIT_BUFFER bytes, as the DOS stack
//     keeps a connection's bytes until it is polled, so a reply written 1024 bytes at a time
//     leaves in few host sends. The buffer belongs to one block at a time (the server writes to
//     one connection at a time). What it holds goes to the host in one send (waiting for room as
//     long as the peer takes bytes; STACK_SEND_STALL_SECONDS without any ends the connection),
//     and the host sends it at once (no delay for a fuller segment):
//       - when it is full and more bytes come, or another block writes;
//       - before the block is read (StackRead, StackBytesWaiting): a request leaves before its
//         answer is looked for;
//       - when the block is closed, before the orderly close;
//       - before any block waits (StackWait), and when the machine halts (StackFlushAll).
//     Datagrams are never held.
//   - When a dead connection is noticed. A write that the buffer takes reports all its bytes; the
//     host learns that a peer is gone only when bytes are handed to it or it is asked:
//       - a block that takes the buffer (its first write since its bytes were last sent for one
//         of the reasons above, other than a full buffer) asks the host first, so a reset or
//         error that arrived before shows on that write (0 taken) — unless the block read from
//         the host just now (see below): that read already showed the connection standing, and
//         a reset since shows where one after the write would;
//       - a host send that fails, or that the peer takes nothing of for STACK_SEND_STALL_SECONDS
//         (the connection is then reset), marks the block dead (TCP_STATE_CLOSED, its held
//         bytes dropped).
//         A failure in the send of a full buffer shows on the write that filled it; one at a
//         halt, a wait or another block's write shows on the block's next write (0 taken) and in
//         StackPollSocket (not alive); one at a read shows there (0 read, not alive); one at the
//         close is StackClose's false.
//     So a connection that died shows at the latest on the next write or close of its block.
//   - A span of an open file goes to a connection straight from the file (StackWriteFile, the
//     host's sendfile): behind what the transmit buffer held for the block, never through it. The
//     block then keeps the (empty) buffer, and the host holds back its partial segments (TCP_CORK),
//     so a file sent in spans leaves in full segments, not one short one per span; they go at the
//     same flush points as held bytes (the close's FIN carries them).
//   - First bytes. Whether an arrived connection spoke is learnt by receiving from it (into one of
//     a few holding buffers of the stack; with none free, by a poll): a request that came with
//     its connection is read off the host there, and the block that takes the connection keeps
//     those bytes and serves its first reads from them before any host read. Held bytes count as
//     waiting for every check of the block (StackBytesWaiting, StackPollSocket, StackWait); a
//     FIN or reset that receive found shows on the block's first read or poll, as it would have
//     from the host. They are dropped with the block (closed, cleared or found dead). The
//     receive counts as the block's read (below), with its own tick and wait count.
//   - What the host already answered. A read of a block that got bytes or the FIN was "just now"
//     while the tick has not changed and the machine has not waited since (HaltWaitsBegun): a
//     request read and answered at once. Then the reply's first write asks nothing more, and the
//     close reads nothing off when that read took fewer bytes than it asked for (none were left)
//     or the peer's FIN was seen (none can come).
//
// Addresses are 32-bit IPv4 addresses in network byte order (as they lie in memory); ports are
// in host byte order.
#pragma once
#include <cstdint>

// TCP states of a block (the subset the host can tell apart).
constexpr int16_t TCP_STATE_CLOSED = 0;
constexpr int16_t TCP_STATE_LISTEN = 1;
constexpr int16_t TCP_STATE_SYN_SENT = 2;
constexpr int16_t TCP_STATE_SYN_RECEIVED = 3;
constexpr int16_t TCP_STATE_ESTABLISHED = 4;
constexpr int16_t TCP_STATE_CLOSE_WAIT = 5;   // the peer has closed; bytes may still wait
constexpr int16_t TCP_STATE_CLOSING = 6;      // we started the orderly close

constexpr int16_t STACK_BLOCK_FREE = 0;
constexpr int16_t STACK_BLOCK_TCP = 1;
constexpr int16_t STACK_BLOCK_UDP = 2;

constexpr int STACK_DATAGRAM_BUFFER = 1024;   // a datagram block keeps the latest datagram, cut here
// What the receive that took a connection's first bytes found when it found none: nothing yet
// held back, the peer's FIN, or a reset (which the host reports once only, so it is kept).
constexpr int8_t STACK_HELD_NOTHING = 0;
constexpr int8_t STACK_HELD_FIN = 1;
constexpr int8_t STACK_HELD_RESET = 2;
constexpr int STACK_TRANSMIT_BUFFER = 16384;  // the TCP blocks' one transmit buffer (see above)
// An arrived connection that sends nothing for this long is closed without being handed over.
constexpr uint16_t STACK_SILENT_SECONDS = 10;
// A write that the peer takes no byte of for this long fails, and the connection is reset: a
// client that never reads its reply holds the server no longer than a silent one does.
constexpr uint16_t STACK_SEND_STALL_SECONDS = 10;

// One control block. The owner (the socket layer's pool) keeps it; the stack links open blocks
// into its own list so that a poll of all reaches them. Fields are the stack's.
struct StackSocket {
    int16_t kind;              // STACK_BLOCK_*
    int16_t tcpState;          // TCP_* for TCP blocks
    int fd;                    // host socket, -1 none (a passive block in LISTEN has none yet)
    bool ownsFd;               // false: a datagram path borrowing another block's host socket
    bool passive;              // opened by StackTcpListen
    bool unaccepted;           // passive block holding an arrived connection not yet taken
    bool peerClosed;           // the host reported the peer's FIN
    bool corked;               // the host holds this block's partial segments (a file transfer's)
    bool sendShut;             // StackShutdown sent the FIN: no further writes, reads go on
    uint16_t localPort;
    uint32_t remoteAddr;       // the peer the block was opened to (0: any)
    uint16_t remotePort;
    uint32_t peerAddr;         // remembered peer (the last datagram's sender, the connected peer)
    uint16_t peerPort;
    uint32_t activityTick;     // last traffic, or the start of an active open (the stack's time-outs)
    // The last read that got bytes or the FIN: its tick and HaltWaitsBegun(), so that "just now"
    // means within the same tick with no wait since (see "What the host already answered").
    bool readSeen;
    uint32_t readTick;
    uint32_t readWaits;
    bool readDrained;          // that read took fewer bytes than it asked for: none were left
    // Received bytes held: a datagram block's latest datagram; a TCP block's first bytes, taken
    // with its connection (see "First bytes"), and what that receive found after them.
    int16_t dgramLength;       // bytes held
    int16_t dgramRead;         // of them already read
    int8_t heldEnd;            // TCP: STACK_HELD_* seen by the receive that took the first bytes
    uint8_t dgram[STACK_DATAGRAM_BUFFER];
    StackSocket* next;         // the stack's list of open blocks
};

// ---- Opening and closing -------------------------------------------------------------------
// Active TCP open; false when refused at once (no route, no host socket). The connection then
// completes in later polls of the block (TCP_STATE_SYN_SENT until TCP_STATE_ESTABLISHED or TCP_STATE_CLOSED).
bool StackTcpOpen(StackSocket* s, uint16_t localPort, uint32_t remoteAddr, uint16_t remotePort);
// Passive TCP open on a port from any peer, without time-out.
bool StackTcpListen(StackSocket* s, uint16_t localPort);
// Datagram path from a local port to a peer (address 0: any peer; port 0: any port).
bool StackUdpOpen(StackSocket* s, uint16_t localPort, uint32_t remoteAddr, uint16_t remotePort);
// Closes the block (see the top comment); the block is free when this returns. True when what
// the block still held in the transmit buffer reached the host (or nothing was held); false
// when the connection was found dead and those bytes were lost.
bool StackClose(StackSocket* s);
// Ends the sending side of an open TCP block: what the transmit buffer holds for it leaves, then
// the host sends the FIN, while the block still reads what the peer sends until it is closed.
// Every later write takes nothing (StackWrite 0, StackWriteNow and StackWriteFile -1). False when
// the block is no open connection or was found dead (those bytes were lost).
bool StackShutdown(StackSocket* s);

// Sends what the transmit buffer holds for its block. The idle wait does this before the machine
// halts, so a connection that outlives its request (a watch channel, a CGI hand-off) gets what
// the pass wrote to it in that pass.
void StackFlushAll();

// Holds a TCP port at bind time: makes (or finds) the host listening socket. False when the host
// refuses the port (another host program uses it).
bool StackHoldPort(uint16_t port);
// Closes the listening sockets that nothing uses or holds any more. A poll does it too after
// the stack's own use of a port may have ended (a new listener, a TCP block closed, a passive
// block's connection handed over); the owner of the port-held check calls this whenever its
// answer may have changed.
void StackReleaseUnheldPorts();
// The socket layer's answer to "is this local port held by a socket of this type" (0 stream).
void StackSetPortHeldCheck(bool (*held)(uint16_t port, int16_t type));

// ---- Data ------------------------------------------------------------------------------------
// Bytes buffered for reading, up to len, without waiting; 0 when none.
int StackRead(StackSocket* s, void* buf, int len);
// Takes all bytes: a TCP block's into the transmit buffer (sending and waiting for room as it
// fills, as long as the peer takes some byte within STACK_SEND_STALL_SECONDS), a datagram at
// once. Returns len, or less when the connection is found dead or stalled (see "When a dead
// connection is noticed" above); an active open still in SYN_SENT is waited for first.
int StackWrite(StackSocket* s, const void* buf, int len);
// Takes bytes only as far as the connection can take them without waiting: what the transmit
// buffer holds for the block goes to the host first, then these bytes, both without waiting
// (another block's held bytes stay held).
// Returns the count of these bytes the host took (len when all), or -1 when the connection is
// found dead. When it returns less than len the block's held bytes are dropped too: the stream is
// cut, and its owner is expected to close it. A datagram is sent as StackWrite sends it.
int StackWriteNow(StackSocket* s, const void* buf, int len);
// The result of StackWriteFile when the host cannot send from that file: nothing of it was sent.
constexpr int STACK_NO_FILE_TRANSFER = -2;
// Sends up to len bytes of an open binary DOS file, from the handle's position, on a TCP block
// through the host's file-to-socket call (the bytes never pass through the transmit buffer): what
// the buffer holds leaves first, this block's ahead of the file's bytes and another block's as at
// any write; then the file's bytes go straight from the file, and the handle's position moves past
// them. Waits for room as StackWrite does. Returns the count sent: len, or less when the file
// ended (0 at its end) or could not be read on; -1 when the connection is found dead or stalled;
// STACK_NO_FILE_TRANSFER, with none of the file's bytes sent, when the host cannot send from this
// file (a text handle, a file its call refuses) or an active open is still in progress: the caller
// then reads the bytes and writes them itself. A peer that is gone fails the call (SIGPIPE is
// ignored from the first transfer on, unless the program handles it itself).
int32_t StackWriteFile(StackSocket* s, int file, int32_t len);
// One datagram to addr:port from the host socket of ours that holds this local port, as a path
// opened from the port to that peer sends it (StackUdpOpen, StackWrite, StackClose), without
// opening one: len when it left, 0 when not (address or port 0, or the host refused it);
// STACK_PORT_NOT_HELD, with nothing sent, when no datagram socket of ours holds the port.
constexpr int STACK_PORT_NOT_HELD = -2;
int StackSendFromPort(uint16_t localPort, uint32_t addr, uint16_t port, const void* buf, int len);
// Bytes waiting to be read.
int StackBytesWaiting(StackSocket* s);
// Clears the remembered peer of a datagram block, so the next datagram may come from anyone.
void StackClearPeer(StackSocket* s);
// The passive block's connection has been handed to its user.
void StackMarkAccepted(StackSocket* s);
// True while some passive block holds an arrived connection not yet handed to its user.
bool StackConnectionHeld();

// ---- Polling -----------------------------------------------------------------------------------
// Processes what arrived for all blocks (waiting connections into passive blocks).
void StackPoll();
// The same without taking waiting connections: for the polls of calls that do not accept. A host
// connection waits in the host's queue until an accept polls it in, so nothing is lost, and a
// datagram or a receive costs no attempt at the listening sockets.
void StackPollTraffic();
// Processes this block; false when it is no longer alive (closed, reset, or the peer closed and
// everything was read).
bool StackPollSocket(StackSocket* s);
int16_t StackTcpState(StackSocket* s);
// Waits (CpuHaltOn) until the block's host socket may have changed: readable, or writable when
// forWrite, or the next tick. A block without a host socket waits for any watched event.
void StackWait(StackSocket* s, bool forWrite);

// ---- Addresses and names -------------------------------------------------------------------
uint32_t StackOwnAddress();
// The address a.b.c.d in network order.
uint32_t StackAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
// The address a name stands for: dotted text converted directly, otherwise the name servers of
// the settings (or the host's resolver when there are none); 0 when unknown.
uint32_t StackResolve(const char* name);
// Dotted text to an address; 0 for text that is not a dotted address.
uint32_t StackDottedToAddress(const char* text);
// An address as dotted text into out (at least 16 bytes).
void StackAddressToDotted(uint32_t addr, char* out, int size);

// ---- Time-outs on the tick clock -----------------------------------------------------------
struct StackTimer {
    uint32_t startTick;
    uint32_t ticks;
};
StackTimer StackTimeoutIn(uint16_t seconds);
bool StackTimedOut(const StackTimer* timer);

// ---- Test interface --------------------------------------------------------------------------
// Closes every open block and listening socket the stack still has (the owner's blocks become
// free) and turns the file transfer back on; the settings are kept.
void StackResetForTest();
int StackListenersInUse();
// Arrived connections the stack holds, silent or waiting for a passive block.
int StackArrivalsWaiting();
// True when the transmit buffer belongs to no block and holds nothing.
bool StackTransmitFree();
// false: StackWriteFile answers STACK_NO_FILE_TRANSFER, as on a host without the transfer.
void StackSetFileTransferForTest(bool on);
// The port name servers are asked on (0: the standard 53).
void StackSetDnsPortForTest(uint16_t port);
