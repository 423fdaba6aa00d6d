// The socket layer: BSD-shaped calls over the TCP/IP stack's control blocks.
//
// Descriptors are 1..11 (slot 0 is reserved); -1 means failure with SockErrno set to one of the
// SOCK_E* codes below (the layer's own numbers, not the host's). Socket types are 0 (stream) and
// 1 (datagram). A listen backlog is kept as pre-opened passive connections (children of the
// listening slot) that accept re-arms. Blocking receives give up after 10 seconds counted on the
// tick clock; send and sendfile always block, except a stream send with SOCK_MSG_DONTWAIT. A
// connect blocks until the handshake is over, except on a non-blocking stream socket: there it
// fails with 36 while the handshake goes on, the socket is open from then on, its receives fail
// with 35 until bytes come and give 0 once the handshake has failed, and a send waits for the
// handshake first.
//
// On the host a stream socket takes its port on the host at bind time, so bind of a port that
// another host program uses fails with 61 (an ephemeral port moves on to the next one instead).
//
// The names are the BSD ones with 16-bit signatures; system code never includes the host's
// socket headers, so they do not meet.
#pragma once
#include <cstdint>

constexpr int SOCKET_SLOTS = 12;        // SocketTable: slot 0 reserved, descriptors 1..11
constexpr int STACK_SOCKETS = 10;       // StackSocketPool: control blocks for open slots
constexpr int16_t AF_INET_FAMILY = 2;
constexpr int16_t SOCK_STREAM_TYPE = 0;
constexpr int16_t SOCK_DGRAM_TYPE = 1;
constexpr uint16_t FIONBIO = 0x667E;
constexpr uint16_t FIONREAD = 0x667F;
// Extensions of this layer, beside the BSD commands:
// FIORCVDEADLINE (arg: uint16_t seconds) bounds every later blocking recv on the socket by one
// deadline that many seconds from now (a receive that would wait past it fails with 60); 0 clears
// it, and each receive again waits up to 10 s of its own.
constexpr uint16_t FIORCVDEADLINE = 0x6680;
// The send flag SOCK_MSG_DONTWAIT (stream sockets) takes only what the connection can take
// without waiting: when that is not every byte the send fails with 35, and the connection has
// lost its place in the stream (the caller drops it). Without the flag a send waits, whatever
// the blocking mode.
constexpr int16_t SOCK_MSG_DONTWAIT = 0x40;
// sendfile(s, file, len, flags) (stream sockets, flags 0) sends up to len bytes of an open DOS
// file (a binary handle of DosOpen) from its position and moves the position past them; length
// and result are 32 bits, as file positions are. On the wire are the bytes that a DosRead of len
// and a send of what it read would put there, after everything earlier sends left for the
// connection. Where the stack can send from a file (on the host: the kernel's file-to-socket
// transfer) the bytes go there without passing through a buffer of the caller's or the stack's;
// elsewhere the layer reads and sends them 1024 bytes at a time. It waits as send does, whatever
// the blocking mode, and does not yield: a caller that must yield sends a large file in spans and
// yields between them. Result: the count sent, fewer than len only when the file ended or could
// not be read on (0 at its end); -1 with 19 for flags not 0, 6 or 32 as send for a socket that is
// not an open stream, 32 when the connection died during the call.
// shutdown(s, SOCK_SHUT_WR) (stream sockets) ends the sending side in order: what earlier sends
// left goes out, then the FIN, while recv goes on reading what the peer still sends until the
// socket is closed; later sends fail with 32. Only the sending side can be shut (any other `how`
// is 19): a connection stops receiving when it is closed. Result 0; -1 with 6 for a descriptor
// that is no stream socket, 57 for one that is not connected, 32 when the connection was found
// dead (the bytes it held were lost).
constexpr int16_t SOCK_SHUT_RD = 0;
constexpr int16_t SOCK_SHUT_WR = 1;
constexpr int16_t SOCK_SHUT_RDWR = 2;
constexpr uint16_t EPHEMERAL_FIRST = 1024;
constexpr uint16_t EPHEMERAL_END = 5000;   // exclusive: ports 1024..4999

// Reason codes in SockErrno.
constexpr int16_t SOCK_ENOSLOT = 4;        // no free slot
constexpr int16_t SOCK_EBADF = 6;          // bad descriptor, or a state or type the call refuses
constexpr int16_t SOCK_EINVAL = 19;        // invalid argument
constexpr int16_t SOCK_EPIPE = 32;         // stream not open, or died during send
constexpr int16_t SOCK_EWOULDBLOCK = 35;   // nothing yet on a non-blocking socket
constexpr int16_t SOCK_EINPROGRESS = 36;   // a non-blocking connect goes on (the socket is open)
constexpr int16_t SOCK_EPROTONOSUPPORT = 43;
constexpr int16_t SOCK_EOPNOTSUPP = 45;    // listen/accept on a datagram socket
constexpr int16_t SOCK_EAFNOSUPPORT = 47;
constexpr int16_t SOCK_ENOBUFS = 55;       // no free control block
constexpr int16_t SOCK_EISCONN = 56;
constexpr int16_t SOCK_ENOTCONN = 57;
constexpr int16_t SOCK_ETIMEDOUT = 60;
constexpr int16_t SOCK_ECONNREFUSED = 61;
constexpr int16_t SOCK_ENETDOWN = 66;      // the stack could not be started

extern int16_t SockErrno;

// 16-byte Internet address record, as exchanged with callers.
struct sockaddr_in {
    uint16_t sin_family;     // host byte order, 2
    uint16_t sin_port;       // network byte order
    uint32_t sin_addr;       // network byte order
    uint8_t sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16, "the address record is 16 bytes");

struct hostent {
    char* h_name;
    char** h_aliases;
    int16_t h_addrtype;
    int16_t h_length;
    char** h_addr_list;
};

int16_t SockStartup();
void SockCleanup();

int16_t socket(int16_t family, int16_t type, int16_t protocol);
int16_t bind(int16_t s, sockaddr_in* addr, int16_t addrlen);
int16_t listen(int16_t s, int16_t backlog);
int16_t accept(int16_t s, sockaddr_in* addr, int16_t* addrlen);
int16_t connect(int16_t s, const sockaddr_in* addr, int16_t addrlen);
int16_t recv(int16_t s, void* buf, int16_t len, int16_t flags);
int16_t send(int16_t s, const void* buf, int16_t len, int16_t flags);
int32_t sendfile(int16_t s, int file, int32_t len, int16_t flags);
int16_t recvfrom(int16_t s, void* buf, int16_t len, int16_t flags, sockaddr_in* from, int16_t* fromlen);
int16_t sendto(int16_t s, const void* buf, int16_t len, int16_t flags, const sockaddr_in* to, int16_t tolen);
int16_t shutdown(int16_t s, int16_t how);
int16_t ioctlsocket(int16_t s, uint16_t cmd, void* arg);
int16_t getsockname(int16_t s, sockaddr_in* addr, int16_t* addrlen);
int16_t closesocket(int16_t s);

hostent* gethostbyname(const char* name);
uint32_t inet_addr(const char* text);
char* inet_ntoa(uint32_t addr);

// Called by the stack: true when any slot not SOCK_FREE holds this local port with this type.
bool SockPortHeld(uint16_t port, int16_t type);

// Byte order helpers (the layer's callers speak network order in addresses and ports).
inline uint16_t SockHtons(uint16_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return static_cast<uint16_t>(v >> 8 | v << 8);
#else
    return v;
#endif
}
inline uint32_t SockHtonl(uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap32(v);
#else
    return v;
#endif
}
inline uint16_t SockNtohs(uint16_t v) { return SockHtons(v); }
inline uint32_t SockNtohl(uint32_t v) { return SockHtonl(v); }

// ---- Test interface -------------------------------------------------------------------------
// Closes every slot and returns the layer to "not started" so that each test starts afresh.
void SockResetForTest();
// Number of slots not SOCK_FREE (slot 0 excluded) and of pool blocks in use.
int SockSlotsInUse();
int SockBlocksInUse();
// Sets the next ephemeral port (1024..4999), so that a test reaches the wrap at once.
void SockSetNextEphemeralForTest(uint16_t port);
