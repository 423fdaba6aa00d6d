// Event streams: the GET that opens one, and the events the timer pass sends on it.
#include "server/cvp/watch_events.h"

#include <cstdio>
#include <cstring>

#include "net/socket.h"
#include "server/core/settings.h"
#include "server/cvp/watch.h"
#include "server/http/access_log.h"
#include "server/http/responses.h"

static const char NOT_UNDERSTOOD[] = "400 Request not understood";
static const char KEEP_ALIVE[] = ": keep-alive\n";

// A value goes out as a change message reads it: a value of VALUE_READ_SIZE - 1 characters or more
// is cut there, so its change is always delivered and its variable never held busy.
static const uint16_t VALUE_READ_SIZE = 127;
// The longest escaped text of one event field: a name of the request path's length, every byte
// escaped.
static const int ESCAPED_MAX = 3 * PATH_BUFFER_SIZE + 1;

// The event record of the timer pass and its buffer, apart from IoBuffer so that an event never
// disturbs a request being served.
static char EventBuffer[IO_BUFFER_SIZE + 1];
static HttpRequest EventRequest;

// Events are gathered in the record's buffer and sent whenever it is full, and at the end; an
// event may straddle two sends, which a stream does not notice.
struct EventOut {
    HttpRequest* req;
    size_t length;
    bool dontWait;   // the timer pass: only what the connection takes without waiting
    bool failed;     // a send failed; nothing more is sent
};

static void Flush(EventOut* out) {
    size_t n = out->length;
    out->length = 0;
    if (out->failed || n == 0) return;
    HttpRequest* req = out->req;
    if (out->dontWait) {
        int16_t len = static_cast<int16_t>(n);
        out->failed = send(req->socket, req->buffer, len, SOCK_MSG_DONTWAIT) != len;
        return;
    }
    req->cursor = req->buffer;
    req->length = static_cast<uint16_t>(n);
    out->failed = !SendBuffer(req);
}

static void Put(EventOut* out, const char* text) {
    for (size_t n = strlen(text); n > 0;) {
        if (out->length == IO_BUFFER_SIZE) Flush(out);
        size_t piece = IO_BUFFER_SIZE - out->length;
        if (piece > n) piece = n;
        memcpy(out->req->buffer + out->length, text, piece);
        out->length += piece;
        text += piece;
        n -= piece;
    }
}

static void PutEscaped(EventOut* out, const char* text) {
    char escaped[ESCAPED_MAX];
    if (strlen(text) >= PATH_BUFFER_SIZE) return;   // never: names and values are shorter
    EncodeValue(text, escaped);
    Put(out, escaped);
}

// One event with the next id: "change" with name and value, or "missing" (value nullptr).
static void PutEvent(EventOut* out, uint32_t* lastId, const char* name, const char* value) {
    char head[48];
    snprintf(head, sizeof head, "event: %s\nid: %lu\ndata: ", value != nullptr ? "change" : "missing",
             static_cast<unsigned long>(++*lastId));
    Put(out, head);
    PutEscaped(out, name);
    if (value != nullptr) {
        Put(out, "=");
        PutEscaped(out, value);
    }
    Put(out, "\n\n");
}

// The names of a stream's query: each "var=" parameter decoded as CVP decodes a value, empty ones
// and repeats left out, other parameters ignored. The names point into text.
struct EventNames {
    char text[PATH_BUFFER_SIZE];
    const char* name[EVENT_NAMES_MAX];
    int count;
};

// The names of the request being served, beside the request record rather than on the stack.
static EventNames QueryNames;

static bool Named(const EventNames* names, const char* name) {
    for (int i = 0; i < names->count; i++) {
        if (strcmp(names->name[i], name) == 0) return true;
    }
    return false;
}

// False when the query names nothing or more than EVENT_NAMES_MAX names.
static bool TakeNames(const char* query, EventNames* names) {
    names->count = 0;
    snprintf(names->text, sizeof names->text, "%s", query);
    for (char* p = names->text; p != nullptr;) {
        char* amp = strchr(p, '&');
        if (amp != nullptr) *amp = '\0';
        if (strncmp(p, "var=", 4) == 0) {
            char* name = p + 4;
            DecodeArgs(name, name);
            if (name[0] != '\0' && !Named(names, name)) {
                if (names->count == EVENT_NAMES_MAX) return false;
                names->name[names->count++] = name;
            }
        }
        p = amp != nullptr ? amp + 1 : nullptr;
    }
    return names->count > 0;
}

static bool VariableExists(const char* name) {
    char value[VALUE_READ_SIZE];
    return strlen(name) <= static_cast<size_t>(VAR_NAME_MAX) && StoreGetCut(name, value, sizeof value) >= 0;
}

// The free entry that becomes the channel's watch of this name (the caller made sure one is free).
static void AddWatch(int index, const char* name) {
    for (WatchEntry& e : WatchEntryTable) {
        if (e.inUse) continue;
        e.changed = 0;
        e.conn = static_cast<uint16_t>(index);
        snprintf(e.name, sizeof e.name, "%s", name);
        e.inUse = 1;
        return;
    }
}

// A new event stream channel on the request's connection with a watch of each name that exists:
// CVP_OK and its index, or the refusal (nothing taken).
static int16_t OpenEventChannel(HttpRequest* req, const EventNames& names, const bool* exists, int existing,
                                int* index) {
    if (MAX_WATCH_ENTRIES - WatchEntriesInUse() < existing) return CVP_NO_WATCH;
    *index = OpenWatchConn(req);
    if (*index < 0) return CVP_NO_CHANNEL_ROOM;
    WatchConn& c = WatchConnTable[*index];
    c.events = 1;
    c.keepAliveAt = WatchClockMs() + EVENT_KEEPALIVE_MS;
    for (int i = 0; i < names.count; i++) {
        if (exists[i]) AddWatch(*index, names.name[i]);
    }
    return CVP_OK;
}

bool ServeEventStream(HttpRequest* req) {
    // 1. Only the events path, with its query.
    size_t pathLength = strlen(EVENTS_PATH);
    if (strncmp(req->path, EVENTS_PATH, pathLength) != 0) return false;
    char after = req->path[pathLength];
    if (after != '\0' && after != '?') return false;
    // 2. A stream needs a connection to stay on.
    if (req->viaUdp) {
        SendError(req, "404 not found");
        return true;
    }
    // 3. One to EVENT_NAMES_MAX names.
    EventNames& names = QueryNames;
    if (!TakeNames(after == '?' ? req->path + pathLength + 1 : "", &names)) {
        SendError(req, NOT_UNDERSTOOD);
        return true;
    }
    // 4. The header; a HEAD gets nothing more.
    AccessLogStatus(200);
    EventOut out = {req, 0, false, false};
    char header[160];
    snprintf(header, sizeof header,
             "HTTP/1.0 200 OK\r\n%s\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n",
             SERVER_HEADER);
    Put(&out, header);
    if (req->method == METHOD_HEAD) {
        Flush(&out);
        return true;
    }
    // 5. A channel with a watch for every variable that exists: all of it, or a refusal.
    bool exists[EVENT_NAMES_MAX];
    int existing = 0;
    for (int i = 0; i < names.count; i++) {
        exists[i] = VariableExists(names.name[i]);
        existing += exists[i] ? 1 : 0;
    }
    int index = -1;
    if (existing > 0) {
        int16_t refusal = OpenEventChannel(req, names, exists, existing, &index);
        if (refusal != CVP_OK) {
            char refused[40];
            snprintf(refused, sizeof refused, "event: refused\ndata: %d\n\n", refusal);
            Put(&out, refused);
            Flush(&out);
            return true;
        }
    }
    // 6. The current values, in the order named; the watches exist already, so a set from now on
    //    is a change of its own.
    uint32_t lastId = 0;
    for (int i = 0; i < names.count; i++) {
        char value[VALUE_READ_SIZE];
        bool found = exists[i] && StoreGetCut(names.name[i], value, sizeof value) >= 0;
        PutEvent(&out, &lastId, names.name[i], found ? value : nullptr);
    }
    Flush(&out);
    // 7. The connection stays with the channel; without one, or when the browser has gone
    //    already, the pass closes it.
    if (index < 0) return true;
    if (out.failed) {
        DropWatchesOfSocket(req->socket);
        return true;
    }
    WatchConnTable[index].lastEventId = lastId;
    req->handedOff = 1;
    return true;
}

bool SendEvents(int index) {
    WatchConn& c = WatchConnTable[index];
    ChannelMessageRecord(index, EventBuffer, &EventRequest);
    EventOut out = {&EventRequest, 0, true, false};
    // Every change of the channel goes out now, so none is held busy into the next pass.
    for (WatchEntry& e : WatchEntryTable) {
        if (!e.inUse || e.conn != index || !e.changed) continue;
        char value[VALUE_READ_SIZE];
        if (StoreGetCut(e.name, value, sizeof value) < 0) continue;   // stays changed
        PutEvent(&out, &c.lastEventId, e.name, value);
        e.changed = 0;
    }
    Flush(&out);
    return !out.failed;
}

bool SendKeepAlive(int index) {
    const WatchConn& c = WatchConnTable[index];
    int16_t len = static_cast<int16_t>(sizeof KEEP_ALIVE - 1);
    return send(c.socket, KEEP_ALIVE, len, SOCK_MSG_DONTWAIT) == len;
}
