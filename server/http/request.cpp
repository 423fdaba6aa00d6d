// The request record and the three routines through which handlers touch a connection.
#include "server/http/request.h"

#include <cstring>

#include "net/socket.h"
#include "server/core/clocks.h"
#include "server/core/server_counters.h"
#include "server/http/http_hooks.h"

char IoBuffer[IO_BUFFER_SIZE + 1];
char PathBuffer[PATH_BUFFER_SIZE];

void StartRequest(HttpRequest* req, RequestSource from, uint16_t held) {
    *req = HttpRequest{};
    req->socket = from.socket;
    req->viaUdp = from.viaUdp;
    req->peerAddr = from.peerAddr;
    req->peerPort = from.peerPort;
    req->receivedAt = SecondsNow();
    req->buffer = IoBuffer;
    req->cursor = IoBuffer;
    req->length = held;
    if (from.viaUdp) req->bytesIn = held;
}

void CloseConnection(HttpRequest* req) {
    ConnectionClosing(req->socket);
    closesocket(req->socket);
    req->socket = -1;
    req->headDeadline = 0;
    req->bodyPaced = 0;
}

// One deadline, that many seconds from now, on every later receive of the connection (0: none).
static bool SetReceiveDeadline(HttpRequest* req, uint16_t seconds) {
    return ioctlsocket(req->socket, FIORCVDEADLINE, &seconds) == 0;
}

void StartHeadDeadline(HttpRequest* req) {
    if (SetReceiveDeadline(req, REQUEST_HEAD_SECONDS)) req->headDeadline = 1;
}

void EndHeadDeadline(HttpRequest* req) {
    if (!req->headDeadline && !req->bodyPaced) return;
    req->headDeadline = 0;
    req->bodyPaced = 0;
    SetReceiveDeadline(req, 0);
}

void StartBodyPace(HttpRequest* req) {
    if (req->viaUdp || req->socket < 0 || !SetReceiveDeadline(req, BODY_PACE_SECONDS)) return;
    req->headDeadline = 0;
    req->bodyPaced = 1;
    req->paceBytes = 0;
}

// A window of the body's pace that got its bytes opens the next one, BODY_PACE_SECONDS from now.
static void KeepPace(HttpRequest* req, int16_t n) {
    req->paceBytes = static_cast<uint16_t>(req->paceBytes + n);
    if (req->paceBytes < BODY_PACE_BYTES) return;
    req->paceBytes = 0;
    SetReceiveDeadline(req, BODY_PACE_SECONDS);
}

// One receive of up to `want` bytes at `at`, with the spare NUL after them. The socket layer's
// recv gives 0 only when the peer has closed or reset the connection and every byte was read
// (it reports a reset no other way); it fails with 60 at the time limit or deadline and with 35
// on a non-blocking socket. A connection that has gone is closed; any other failure leaves the
// connection to its owner.
static int16_t ReceiveAt(HttpRequest* req, char* at, int16_t want) {
    int16_t n = recv(req->socket, at, want, 0);
    if (n > 0) {
        at[n] = '\0';
        req->bytesIn += static_cast<uint32_t>(n);
        if (req->bodyPaced) KeepPace(req, n);
        return n;
    }
    if (n == 0) CloseConnection(req);
    return 0;
}

bool ReceiveMore(HttpRequest* req, int maximum) {
    // 1. A datagram is never continued.
    if (req->viaUdp) return false;
    if (maximum <= 0) return false;   // a receive of nothing would read as the peer closing
    // 2. At most one buffer's worth.
    int16_t want = static_cast<int16_t>(maximum < IO_BUFFER_SIZE ? maximum : IO_BUFFER_SIZE);
    int16_t n = ReceiveAt(req, req->buffer, want);
    if (n == 0) return false;
    // 3. The bytes are the buffer's new content.
    req->cursor = req->buffer;
    req->length = static_cast<uint16_t>(n);
    return true;
}

// The received bytes from `from` on hold a line end: a CR, or an LF, which ends a line that can
// never get its CR.
static bool HoldsLineEnd(const HttpRequest* req, size_t from) {
    for (size_t i = from; i < req->length; i++)
        if (req->buffer[i] == '\r' || req->buffer[i] == '\n') return true;
    return false;
}

bool ReceiveRequestLine(HttpRequest* req) {
    if (!ReceiveMore(req, IO_BUFFER_SIZE)) return false;
    // The line's CR may come with a later segment: the bytes of each further receive follow those
    // held. A CR anywhere ends the reading (a NUL before it makes no line of it, as in one
    // receive), and so does an LF before it.
    size_t searched = 0;
    while (!HoldsLineEnd(req, searched) && req->length < IO_BUFFER_SIZE) {
        searched = req->length;
        int16_t n = ReceiveAt(req, req->buffer + req->length, static_cast<int16_t>(IO_BUFFER_SIZE - req->length));
        if (n > 0) {
            req->length = static_cast<uint16_t>(req->length + n);
            continue;
        }
        // A line that ran out of time gets no reply.
        if (req->socket >= 0 && SockErrno == SOCK_ETIMEDOUT && req->headDeadline) CloseConnection(req);
        break;
    }
    return true;
}

void CloseAfterEarlyReply(HttpRequest* req) {
    if (req->viaUdp || req->socket < 0) return;
    // The pace no longer applies: the bytes read here are dropped, and a client that keeps
    // sending fast must not hold the close beyond its bound.
    req->headDeadline = 0;
    req->bodyPaced = 0;
    if (shutdown(req->socket, SOCK_SHUT_WR) == 0 && SetReceiveDeadline(req, LINGER_SECONDS)) {
        while (ReceiveMore(req, IO_BUFFER_SIZE)) {
        }
    }
    if (req->socket >= 0) CloseConnection(req);
}

// CR, LF and NUL end a line. All three lie at or below CR, so one comparison passes every other
// byte.
static bool EndsLine(char c) {
    return static_cast<unsigned char>(c) <= '\r' && (c == '\r' || c == '\n' || c == '\0');
}

int ReadLine(HttpRequest* req, char* destination, int size) {
    // 1. Room for size - 1 characters.
    const int room = size - 1;
    int stored = 0;
    uint32_t consumed = 0;
    int result = 0;
    req->lineEndOwed = 0;
    for (;;) {
        // 2. More data when the received bytes are used up.
        if (req->cursor >= req->buffer + req->length && !ReceiveMore(req, IO_BUFFER_SIZE)) {
            result = 2;
            break;
        }
        // 3. The run of bytes up to a line end or a NUL. The spare NUL after the received bytes
        //    bounds a string search; a record without it is scanned byte by byte up to its
        //    length, over local pointers (a store through the char* destination could change
        //    any field of the record, so the loop would otherwise reload them at every byte).
        char* at = req->cursor;
        char* const end = req->buffer + req->length;
        char* stop = at;
        if (*end == '\0') {
            stop += strcspn(at, "\r\n");
        } else {
            while (stop < end && !EndsLine(*stop)) stop++;
        }
        const int run = static_cast<int>(stop - at);
        const int take = run < room - stored ? run : room - stored;   // beyond the room: consumed and dropped
        if (take > 0) {
            memcpy(destination + stored, at, static_cast<size_t>(take));
            stored += take;
        }
        consumed += static_cast<uint32_t>(run);
        req->cursor = stop;
        if (stop == end) continue;
        // 4. The line's end; the partner of a CR or LF is looked for only among received bytes.
        const char c = *stop++;
        consumed++;
        if (c != '\0') {
            const char partner = (c == '\r') ? '\n' : '\r';
            if (stop < end && *stop == partner) {
                stop++;
                consumed++;
            } else if (stop == end) {
                req->lineEndOwed = partner;
            }
        }
        req->cursor = stop;
        break;
    }
    // 5. Terminate and count.
    if (size > 0) destination[stored] = '\0';
    req->lineBytes += consumed;
    return result;
}

bool TakeOwedLineEnd(HttpRequest* req, int maximum) {
    const char partner = req->lineEndOwed;
    if (partner == 0) return true;
    req->lineEndOwed = 0;
    if (req->cursor >= req->buffer + req->length && !ReceiveMore(req, maximum)) return false;
    if (*req->cursor == partner) {
        req->cursor++;
        req->lineBytes++;
    }
    return true;
}

bool SendBuffer(SendContext* out) {
    // 1. Nothing to send.
    if (out->length == 0) return true;
    // 2. A datagram context sends by datagram to its peer (so a datagram request is answered by
    //    datagram to its sender); a connection on its socket.
    int16_t len = static_cast<int16_t>(out->length);
    int16_t sent;
    if (out->viaUdp) {
        sockaddr_in to = {};
        to.sin_family = static_cast<uint16_t>(AF_INET_FAMILY);
        to.sin_port = out->peerPort;
        to.sin_addr = out->peerAddr;
        sent = sendto(out->socket, out->buffer, len, 0, &to, sizeof to);
    } else {
        sent = send(out->socket, out->buffer, len, 0);
    }
    // 3. Refused.
    if (sent <= 0) return false;
    // 4. Counted as requested; a short send is not retried.
    out->bytesOut += out->length;
    CountBytesSent(out->length);
    return true;
}
