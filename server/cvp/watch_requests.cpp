// SUBCH, CVPWATCH, CVPEND and CVPACK: opening channels, adding and removing watches, and the
// acknowledgement of change messages.
#include <cstring>
#include "net/socket.h"
#include "server/vars/bounded_text.h"
#include "server/cvp/cvp_methods.h"
#include "server/cvp/watch.h"
#include "server/http/access_log.h"

static const char* const SUBSCRIPTION_HEADER =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-control: no-cache\r\n"
    "Transfer-coding: chunked\r\nConnection: Keep-alive\r\n\r\n";

static const int ACK_LINE_SIZE = 200;   // lines of up to 199 characters

// The channel in use with this address and port, or -1.
static int FindChannel(uint32_t addr, uint16_t port) {
    for (int i = 0; i < MAX_WATCH_CONNS; i++) {
        const WatchConn& c = WatchConnTable[i];
        if (c.inUse && c.peerAddr == addr && c.peerPort == port) return i;
    }
    return -1;
}

// The channel's port named by a CVPWATCH or CVPEND parameter: decimal, as the network orders it.
static uint16_t ChannelPort(const CvpArgs& args) {
    return SockHtons(static_cast<uint16_t>(CvpDecimal(args.param)));
}

// Counts the stream channels in use and finds the first free record (-1 when none).
static int CountStreams(int* freeRecord) {
    int streams = 0;
    *freeRecord = -1;
    for (int i = 0; i < MAX_WATCH_CONNS; i++) {
        const WatchConn& c = WatchConnTable[i];
        if (c.inUse && !c.viaUdp) streams++;
        if (!c.inUse && *freeRecord < 0) *freeRecord = i;
    }
    return streams;
}

// A stream channel owns its connection from SUBCH on: the connection stops blocking, so that the
// watch code can read off whatever the subscriber sends without waiting, and loses the receive
// deadline the request reader gave it, which bounded the request and nothing of the channel.
static void TakeOverConnection(int16_t socket) {
    uint8_t nonBlocking = 1;
    ioctlsocket(socket, FIONBIO, &nonBlocking);
    uint16_t noDeadline = 0;
    ioctlsocket(socket, FIORCVDEADLINE, &noDeadline);
}

int OpenWatchConn(HttpRequest* req) {
    // The stream channels are counted over all records; before a channel is refused for want of
    // room, the subscribers that have gone give theirs up.
    int freeRecord;
    int streams = CountStreams(&freeRecord);
    if (streams >= MAX_TCP_WATCH_CONNS || freeRecord < 0) {
        DropGoneStreamChannels();
        streams = CountStreams(&freeRecord);
    }
    // Fewer than four stream channels must exist, whatever the new one's kind.
    if (streams >= MAX_TCP_WATCH_CONNS || freeRecord < 0) return -1;
    WatchConn& c = WatchConnTable[freeRecord];
    c = WatchConn{};
    c.inUse = 1;
    c.peerAddr = req->peerAddr;
    c.peerPort = req->peerPort;
    c.ackDeadline = 0;
    c.retriesLeft = WATCH_RETRIES;
    c.viaUdp = req->viaUdp;
    c.socket = req->socket;
    if (!c.viaUdp) {
        TakeOverConnection(c.socket);
        NoteStreamChannelOpened();
    }
    return freeRecord;
}

int HandleSubch(HttpRequest* req) {
    // The request's channel.
    int index = FindChannel(req->peerAddr, req->peerPort);
    // A new channel, while fewer than four stream channels exist (datagram ones included).
    if (index < 0) {
        index = OpenWatchConn(req);
        if (index < 0) {
            SendCvpReply(req, CVP_NO_CHANNEL_ROOM, nullptr);
            return 1;
        }
    }
    // The subscription header; the connection stays open only if the channel owns it (a SUBCH for
    // an existing channel over another connection would otherwise leave it unowned).
    AccessLogStatus(200);
    BoundedText out = StartText(req->buffer, IO_BUFFER_SIZE + 1);
    out.Append(SUBSCRIPTION_HEADER);
    req->length = static_cast<uint16_t>(out.length);
    SendBuffer(req);
    if (req->viaUdp || WatchConnTable[index].socket == req->socket) req->handedOff = 1;
    return 1;
}

int HandleCvpWatch(HttpRequest* req) {
    CvpArgs args;
    if (!TakeCvpArgs(req, &args)) return 1;   // a target that cannot be read was answered
    // The channel's port, decimal.
    uint16_t port = ChannelPort(args);
    // The variable's current value; a name no variable can have is not found.
    char value[CVP_VALUE_MAX + 1];
    int16_t code = strlen(args.name) > static_cast<size_t>(VAR_NAME_MAX)
                       ? CVP_NOT_FOUND
                       : StoreGet(args.name, value, sizeof value);
    if (code != CVP_OK) {
        SendCvpReply(req, code, nullptr);
        return 1;
    }
    // The channel: the requester's address with the named port.
    int index = FindChannel(req->peerAddr, port);
    if (index < 0) {
        SendCvpReply(req, CVP_NO_WATCH, nullptr);
        return 1;
    }
    // A name watched already on this channel keeps its one entry.
    int freeEntry = -1;
    for (int i = 0; i < MAX_WATCH_ENTRIES; i++) {
        const WatchEntry& e = WatchEntryTable[i];
        if (e.inUse && e.conn == index && strcmp(e.name, args.name) == 0) {
            SendCvpReply(req, CVP_OK, value);
            return 1;
        }
        if (!e.inUse && freeEntry < 0) freeEntry = i;
    }
    // Otherwise the first free entry.
    if (freeEntry < 0) {
        SendCvpReply(req, CVP_NO_WATCH, nullptr);
        return 1;
    }
    WatchEntry& e = WatchEntryTable[freeEntry];
    e.changed = 0;
    e.conn = static_cast<uint16_t>(index);
    strcpy(e.name, args.name);   // at most VAR_NAME_MAX characters, tested above
    e.inUse = 1;
    SendCvpReply(req, CVP_OK, value);
    return 1;
}

int HandleCvpEnd(HttpRequest* req) {
    CvpArgs args;
    if (!TakeCvpArgs(req, &args)) return 1;   // a target that cannot be read was answered
    // Always 0, also when nothing matched.
    EndWatch(req->peerAddr, ChannelPort(args), args.name);
    SendCvpReply(req, CVP_OK, nullptr);
    return 1;
}

// Clears the changes of the channel's watches of this name.
static void Acknowledge(int index, const char* name) {
    for (WatchEntry& e : WatchEntryTable) {
        if (e.inUse && e.conn == index && strcmp(e.name, name) == 0) e.changed = 0;
    }
}

int HandleCvpAck(HttpRequest* req) {
    // Only the channel's own address and port acknowledge; nothing is answered.
    int index = FindChannel(req->peerAddr, req->peerPort);
    if (index < 0) return 1;
    // Every line "CVPWATCH" space name space ... acknowledges that name; the request line itself
    // is read first and matches nothing.
    req->cursor = req->buffer;
    char line[ACK_LINE_SIZE];
    while (ReadLine(req, line, sizeof line) == 0) {
        if (strncmp(line, "CVPWATCH", 8) != 0 || line[8] == '\0') continue;
        char* name = line + 9;
        char* space = strchr(name, ' ');
        if (space == nullptr) continue;   // a name without the space after it acknowledges nothing
        *space = '\0';
        Acknowledge(index, name);
    }
    // The channel waits for nothing now.
    WatchConn& c = WatchConnTable[index];
    c.ackDeadline = 0;
    c.retriesLeft = WATCH_RETRIES;
    return 1;
}
