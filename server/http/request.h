// The request record, the single network buffer behind it, and the request parser.
//
// Every request, over a TCP connection or as a datagram, is held in one HttpRequest while it is
// served. All network input and output passes through IoBuffer: received data is followed by a
// spare byte that always holds a NUL, so the request text can be searched as a string. Replies
// are built in the same buffer, so a handler finishes reading before it starts its reply.
// The parsers are pure functions over the buffer, so they can be fuzzed: ParseRequestLine reads
// only the text it is given, and ReadHeaders over a record with no socket (-1) reads only the
// bytes the record holds.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int IO_BUFFER_SIZE = 1024;
constexpr int PATH_BUFFER_SIZE = 256;
constexpr int AUTH_SIZE = 64;
constexpr int BOUNDARY_SIZE = 64;
// The request line and the headers of a connection arrive within one receive time-out of its
// accept, however they are split: a client that drips them cannot hold the pass any longer.
constexpr uint16_t REQUEST_HEAD_SECONDS = 10;
// A request body must keep coming: BODY_PACE_BYTES within every BODY_PACE_SECONDS, each window
// starting when the one before it was filled, or its next receive fails. A body that stalls or
// trickles holds the pass no longer than a silent head does, however many bytes it announced.
constexpr uint16_t BODY_PACE_BYTES = 1024;
constexpr uint16_t BODY_PACE_SECONDS = 10;
// After a reply that comes before the request's body, what the client still had in flight is
// read off for this long, so that the close does not reset the connection under the reply.
constexpr uint16_t LINGER_SECONDS = 1;

enum MethodCode : uint16_t {
    METHOD_NONE = 0,
    METHOD_GET = 1,
    METHOD_HEAD = 2,
    METHOD_POST = 3,
    METHOD_CVPCREATE = 4,
    METHOD_CVPDELETE = 5,
    METHOD_CVPPING = 6,
    METHOD_CVPGET = 7,
    METHOD_CVPSET = 8,
    METHOD_CVPLIST = 9,
    METHOD_CVPWATCH = 10,
    METHOD_CVPACK = 11,
    METHOD_CVPEND = 12,
    METHOD_SUBCH = 14,
};

// Where a send goes and what it sends: the socket, for a datagram the peer it goes to (network
// byte order), the first `length` bytes of `buffer`, and bytesOut counting what the socket layer
// took. A request is one (its reply goes back the way the request came); a sender that serves no
// request (a watch channel's messages, the Remote Control Centre's page) holds one of its own.
struct SendContext {
    int16_t socket;
    uint16_t viaUdp;
    uint32_t peerAddr;
    uint16_t peerPort;
    char* buffer;
    uint16_t length;
    uint32_t bytesOut;
};

// Where a request came from: its socket (-1: none, the bytes held are all there is), and for a
// datagram (viaUdp 1) its sender.
struct RequestSource {
    int16_t socket;
    uint16_t viaUdp;
    uint32_t peerAddr;
    uint16_t peerPort;
};

struct HttpRequest : SendContext {
    uint16_t method;
    uint32_t receivedAt;
    char* cursor;
    uint32_t lineBytes;
    uint32_t bytesIn;
    char* path;
    char auth[AUTH_SIZE];
    char boundary[BOUNDARY_SIZE];
    int32_t contentLength;
    uint16_t fromOtherSite;  // 1 when the browser said another site's page made the request
                             // (Sec-Fetch-Site cross-site or same-site, or an Origin that is
                             // not the Host the request was sent to)
    uint16_t handedOff;
    uint16_t headDeadline;   // 1 while the connection's receives are bounded by its head deadline
    uint16_t bodyPaced;      // 1 while the receives are bounded by the body's pace
    uint16_t paceBytes;      // bytes received in the pace's current window
    char lineEndOwed;        // the partner a line end that was the last received byte may still get
};

extern char IoBuffer[IO_BUFFER_SIZE + 1];     // + the spare NUL after received data
extern char PathBuffer[PATH_BUFFER_SIZE];

// A fresh record for a request from `from`, read from and answered in IoBuffer, which holds `held`
// bytes received already (followed by their NUL): every other field zero, receivedAt SecondsNow.
// A datagram's bytes count as received (bytesIn); a connection counts its bytes as it receives
// them, so bytes held before its first receive are not counted.
void StartRequest(HttpRequest* req, RequestSource from, uint16_t held);
// Up to min(maximum, IO_BUFFER_SIZE) bytes into the buffer: true when bytes came. A datagram is
// never continued. When the peer has gone (closed in order or reset) the connection is closed here
// (CloseConnection). A time-out (the receive limit, the head deadline, the body's pace) leaves it
// open: headers cut off by their deadline are served with what came.
bool ReceiveMore(HttpRequest* req, int maximum);
// The first receive of a connection, continued until the bytes hold a CR, the buffer is full, a
// receive fails or an LF came before any CR, so that a request line split over segments is read
// whole: true when bytes came. A line that ended in an LF alone never gets its CR, so nothing is
// waited for it. A request line still without its end at the head deadline is closed here: it
// gets no reply.
bool ReceiveRequestLine(HttpRequest* req);
// The head deadline: one bound, REQUEST_HEAD_SECONDS from now, on every receive of the
// connection until the empty line ends its headers (or the connection lives on after its
// request); from then each receive again waits up to the receive limit of its own.
void StartHeadDeadline(HttpRequest* req);
void EndHeadDeadline(HttpRequest* req);
// The body's pace (BODY_PACE_BYTES in every BODY_PACE_SECONDS) on every later receive of the
// connection, from now until it is closed or lives on after its request (EndHeadDeadline ends
// the pace too).
void StartBodyPace(HttpRequest* req);
// Ends a connection whose reply went out before the client finished sending: the sending side is
// shut, so the reply and then the FIN reach the client, what it still sends is read off for
// LINGER_SECONDS at most (until its own close ends it sooner), and then it is closed
// (CloseConnection). A datagram request has nothing to close.
void CloseAfterEarlyReply(HttpRequest* req);
// The connection is done with: whoever keeps its socket is told (ConnectionClosing, in
// http_hooks.h), so that no later send reaches whatever connection gets the number next, and it
// is closed. socket -1.
void CloseConnection(HttpRequest* req);
// 0 when a line was read, 2 when the data ran out first. A CR is paired with its LF (or an LF with
// its CR) only when both were received; a line end that was the last received byte leaves its
// partner owed (lineEndOwed), for the reader of the next line to take with TakeOwedLineEnd.
int ReadLine(HttpRequest* req, char* destination, int size);
// Takes the owed partner of the last line's end when it opens the next receive (of at most
// maximum bytes), so that a line end split across two receives reads as one, not as a line end
// and an empty line: false when that receive fails.
bool TakeOwedLineEnd(HttpRequest* req, int maximum);
// The first `length` bytes of the buffer, by datagram to the peer of a datagram context (the
// sender of a datagram request): true when the socket layer took them. A short send is not retried.
bool SendBuffer(SendContext* out);
// Sets method and path from the first received text: false when it holds no CR.
bool ParseRequestLine(char* text, HttpRequest* req);
// auth, boundary, contentLength and fromOtherSite from the header lines: true at the empty line
// that ends them, false when the data ran out first.
bool ReadHeaders(HttpRequest* req);

void DecodeArgs(const char* source, char* destination);   // may decode in place
// One token of DecodeArgs at s: its length in the text, and in *out the byte it decodes to, or -1
// for a quote (with a ';' after it), which decodes to nothing. "%%" is '%', '%' and two more
// characters their byte, '&' a space, every other byte itself. Tokens depend only on the bytes from
// their own start, so a walk from a token boundary sees the text as the decoding will.
int DecodeArgToken(const char* s, int* out);
void EncodeValue(const char* source, char* destination);  // destination: 3 x source + 1
// The same into destination[size], cut before an escape that would not fit.
void EncodeValueWithin(const char* source, char* destination, size_t size);
int HexDigitValue(char c);
char HexDigitChar(int value);
// The request text begins with the CVP door, "GET /ZZCVPOP?op=", whose method word ParseRequestLine
// read after it.
bool CameThroughCvpDoor(const char* text);
