// The request record and the three routines through which handlers touch a connection.
#include "server/http/request.h"

#include <cstring>

#include "net/socket.h"
#include "server/core/clocks.h"
#include "server/cvp/watch.h"
#include "server/http/cgi_registry.h"

char IoBuffer[IO_BUFFER_SIZE + 1];
char PathBuffer[PATH_BUFFER_SIZE];

// The socket layer's reason for a connection the peer reset.
constexpr int16_t PEER_RESET = 54;

void ResetRequest(HttpRequest* req) {
    memset(req, 0, sizeof *req);
    req->receivedAt = SecondsNow();
    req->socket = -1;
}

// The peer has gone: its watch channel ends and the connection is closed here, once. Every CGI
// slot forgets the socket, so no later reply can reach whatever connection gets the number next.
static void DropConnection(HttpRequest* req) {
    DropWatchesOfSocket(req->socket);
    closesocket(req->socket);
    CgiForgetSocket(req->socket);
    req->socket = -1;
}

bool ReceiveMore(HttpRequest* req, int maximum) {
    // 1. A datagram is never continued.
    if (req->viaUdp) return false;
    if (maximum <= 0) return false;   // a receive of nothing would read as the peer closing
    // 2. At most one buffer's worth.
    int16_t want = static_cast<int16_t>(maximum < IO_BUFFER_SIZE ? maximum : IO_BUFFER_SIZE);
    SockErrno = 0;   // so that a count of 0 with no reason reads as the peer closing
    int16_t n = recv(req->socket, req->buffer, want, 0);
    // 3. Bytes: the spare byte after them holds a NUL so that the text ends there.
    if (n > 0) {
        req->buffer[n] = '\0';
        req->cursor = req->buffer;
        req->length = static_cast<uint16_t>(n);
        req->bytesIn += static_cast<uint32_t>(n);
        return true;
    }
    // 4. Not connected, reset or closed in order: the connection is gone. Anything else (a time-out,
    //    would block) leaves it open.
    if (SockErrno == SOCK_ENOTCONN || SockErrno == PEER_RESET || SockErrno == 0) DropConnection(req);
    return false;
}

int ReadLine(HttpRequest* req, char* destination, int size) {
    // 1. Room for size - 1 characters.
    int room = size - 1;
    int stored = 0;
    uint32_t consumed = 0;
    int result = 0;
    for (;;) {
        // 2. More data when the received bytes are used up.
        if (req->cursor >= req->buffer + req->length && !ReceiveMore(req, IO_BUFFER_SIZE)) {
            result = 2;
            break;
        }
        // 3. The next byte; the partner of a CR or LF is looked for only among received bytes.
        const char* end = req->buffer + req->length;
        char c = *req->cursor++;
        consumed++;
        if (c == '\r' || c == '\n') {
            char partner = (c == '\r') ? '\n' : '\r';
            if (req->cursor < end && *req->cursor == partner) {
                req->cursor++;
                consumed++;
            }
            break;
        }
        if (c == '\0') break;
        if (stored < room) destination[stored++] = c;   // beyond the room: consumed and dropped
    }
    // 5. Terminate and count.
    if (size > 0) destination[stored] = '\0';
    req->lineBytes += consumed;
    return result;
}

bool SendBuffer(HttpRequest* req) {
    // 1. Nothing to send.
    if (req->length == 0) return true;
    // 2. A datagram request is answered by datagram to its sender; a connection on its socket.
    int16_t len = static_cast<int16_t>(req->length);
    int16_t sent;
    if (req->viaUdp) {
        sockaddr_in to = {};
        to.sin_family = static_cast<uint16_t>(AF_INET_FAMILY);
        to.sin_port = req->peerPort;
        to.sin_addr = req->peerAddr;
        sent = sendto(req->socket, req->buffer, len, 0, &to, sizeof to);
    } else {
        sent = send(req->socket, req->buffer, len, 0);
    }
    // 3. Refused.
    if (sent <= 0) return false;
    // 4. Counted as requested; a short send is not retried.
    req->bytesOut += req->length;
    return true;
}
