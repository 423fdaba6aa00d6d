// Event streams: the GET that opens one, and the events the timer pass sends on it.
#include "server/cvp/watch_events.h"

#include <cstdio>
#include <cstring>

#include "net/socket.h"
#include "server/core/settings.h"
#include "server/cvp/watch.h"
#include "server/http/access_log.h"
#include "server/http/request_path.h"
#include "server/http/responses.h"

static const char NOT_UNDERSTOOD[] = "400 Request not understood";
static const char KEEP_ALIVE[] = ": keep-alive\n";
static const char EVERY_VARIABLE[] = "*";   // the name that stands for every variable

// A value goes out as a change message reads it: a value of VALUE_READ_SIZE - 1 characters or more
// is cut there, so its change is always delivered and its variable never held busy.
static const uint16_t VALUE_READ_SIZE = 127;
// The longest escaped text of one event field: a name of the request path's length, every byte
// escaped.
static const int ESCAPED_MAX = 3 * PATH_BUFFER_SIZE + 1;

// The event buffer of the timer pass, apart from IoBuffer so that an event never disturbs a
// request being served.
static char EventBuffer[IO_BUFFER_SIZE + 1];

// Events are gathered in the send context's buffer (the stream's opening request's, or the timer
// pass's) and sent whenever it is full, and at the end; an event may straddle two sends, which a
// stream does not notice.
struct EventOut {
    SendContext* to;
    size_t length;
    bool dontWait;   // the timer pass: only what the connection takes without waiting
    bool failed;     // a send failed; nothing more is sent
};

static void Flush(EventOut* out) {
    size_t n = out->length;
    out->length = 0;
    if (out->failed || n == 0) return;
    SendContext* to = out->to;
    if (out->dontWait) {
        int16_t len = static_cast<int16_t>(n);
        out->failed = send(to->socket, to->buffer, len, SOCK_MSG_DONTWAIT) != len;
        return;
    }
    to->length = static_cast<uint16_t>(n);
    out->failed = !SendBuffer(to);
}

static void Put(EventOut* out, const char* text) {
    for (size_t n = strlen(text); n > 0;) {
        if (out->length == IO_BUFFER_SIZE) Flush(out);
        size_t piece = IO_BUFFER_SIZE - out->length;
        if (piece > n) piece = n;
        memcpy(out->to->buffer + out->length, text, piece);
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

// The head of an event with the next id, up to its data.
static void PutEventHead(EventOut* out, uint32_t* lastId, const char* kind) {
    char head[48];
    snprintf(head, sizeof head, "event: %s\nid: %lu\ndata: ", kind, static_cast<unsigned long>(++*lastId));
    Put(out, head);
}

// One event with the next id: "change" with name and value, or "missing" (value nullptr).
static void PutEvent(EventOut* out, uint32_t* lastId, const char* name, const char* value) {
    PutEventHead(out, lastId, value != nullptr ? "change" : "missing");
    PutEscaped(out, name);
    if (value != nullptr) {
        Put(out, "=");
        PutEscaped(out, value);
    }
    Put(out, "\n\n");
}

// The names that the store's hooks record for the streams of every variable: record n lies at
// n % STORE_CHANGES_MAX, the oldest a stream may still need up to the newest.
struct StoreChanges {
    uint32_t next;     // the number the next record gets
    uint32_t shifts;   // sets and deletes told while a stream of every variable was open
    char name[STORE_CHANGES_MAX][VAR_NAME_MAX + 1];
};

static StoreChanges Changes;

void StoreChangesReset() { Changes = StoreChanges{}; }

bool AnyStreamOfEverything() {
    for (const WatchConn& c : WatchConnTable)
        if (c.inUse && c.everything) return true;
    return false;
}

void NoteStoreChange(const char* name, bool shifts) {
    // The records that no open stream of every variable has sent yet: the last `unsent`.
    bool open = false;
    uint32_t unsent = STORE_CHANGES_MAX;
    for (const WatchConn& c : WatchConnTable) {
        if (!c.inUse || !c.everything) continue;
        open = true;
        uint32_t behind = Changes.next - c.changeCursor;
        if (behind < unsent) unsent = behind;
    }
    if (!open) return;
    if (shifts) Changes.shifts++;
    if (strlen(name) > static_cast<size_t>(VAR_NAME_MAX)) return;   // no variable has such a name
    // A name among them goes out once, with the value it has then.
    for (uint32_t n = Changes.next - unsent; n != Changes.next; n++) {
        if (strcmp(Changes.name[n % STORE_CHANGES_MAX], name) == 0) return;
    }
    snprintf(Changes.name[Changes.next % STORE_CHANGES_MAX], VAR_NAME_MAX + 1, "%s", name);
    Changes.next++;
}

bool EverythingDue(int index) {
    const WatchConn& c = WatchConnTable[index];
    return c.everything && (c.relist || c.changeCursor != Changes.next);
}

// An entry's name (the text before its first "=", as CVPLIST names it) and its value, cut as a
// change message cuts it.
static void SplitEntry(const char* entry, char* name, char* value) {
    const char* equals = strchr(entry, '=');
    size_t n = equals != nullptr ? static_cast<size_t>(equals - entry) : strlen(entry);
    if (n > static_cast<size_t>(VAR_NAME_MAX)) n = VAR_NAME_MAX;
    memcpy(name, entry, n);
    name[n] = '\0';
    snprintf(value, VALUE_READ_SIZE, "%s", equals != nullptr ? equals + 1 : "");
}

// Every variable's current value in store order, then "listed" with their number. A send that
// waits may let a local program's call change the store: the walk steps on from the entry it read
// while no set or delete has moved the entries, and looks the next one up by its place otherwise.
// True when the store's order stayed as it was, so that no entry was passed over.
static bool PutEveryValue(EventOut* out, uint32_t* lastId) {
    uint32_t shiftsAtStart = Changes.shifts;
    uint32_t shifts = shiftsAtStart;
    int16_t listed = 0;
    for (const char* entry = StoreEntryAt(0); entry != nullptr && *entry != '\0';) {
        char name[VAR_NAME_MAX + 1];
        char value[VALUE_READ_SIZE];
        SplitEntry(entry, name, value);
        entry += strlen(entry) + 1;
        PutEvent(out, lastId, name, value);
        listed++;
        if (Changes.shifts != shifts) {
            shifts = Changes.shifts;
            entry = StoreEntryAt(listed);
        }
    }
    char count[8];
    snprintf(count, sizeof count, "%d", listed);
    PutEventHead(out, lastId, "listed");
    Put(out, count);
    Put(out, "\n\n");
    return Changes.shifts == shiftsAtStart;
}

// The recorded changes a stream of every variable has not sent, each as its variable is now; a
// stream that fell behind, or whose list went out while the store changed under it, gets the list
// again after a reset.
static void PutRecordedChanges(EventOut* out, WatchConn& c) {
    if (c.relist || Changes.next - c.changeCursor > static_cast<uint32_t>(STORE_CHANGES_MAX)) {
        c.relist = 0;
        c.changeCursor = Changes.next;
        PutEventHead(out, &c.lastEventId, "reset");
        Put(out, "*\n\n");
        PutEveryValue(out, &c.lastEventId);   // nothing waits here: the store cannot change
        return;
    }
    for (; c.changeCursor != Changes.next; c.changeCursor++) {
        const char* name = Changes.name[c.changeCursor % STORE_CHANGES_MAX];
        char value[VALUE_READ_SIZE];
        bool found = StoreGetCut(name, value, sizeof value) >= 0;
        PutEvent(out, &c.lastEventId, name, found ? value : nullptr);
    }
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

// The event stream's part of a new channel record on the request's connection (OpenWatchConn's
// index), or -1 when there is no room.
static int OpenStreamRecord(HttpRequest* req) {
    int index = OpenWatchConn(req);
    if (index < 0) return -1;
    WatchConn& c = WatchConnTable[index];
    c.events = 1;
    c.keepAliveAt = WatchClockMs() + EVENT_KEEPALIVE_MS;
    return index;
}

// A new event stream channel on the request's connection with a watch of each name that exists:
// CVP_OK and its index, or the refusal (nothing taken).
static int16_t OpenEventChannel(HttpRequest* req, const EventNames& names, const bool* exists, int existing,
                                int* index) {
    if (MAX_WATCH_ENTRIES - WatchEntriesInUse() < existing) return CVP_NO_WATCH;
    *index = OpenStreamRecord(req);
    if (*index < 0) return CVP_NO_CHANNEL_ROOM;
    for (int i = 0; i < names.count; i++) {
        if (exists[i]) AddWatch(*index, names.name[i]);
    }
    return CVP_OK;
}

// A new stream of every variable, which sends what is recorded from now on: CVP_OK and its index,
// or the refusal.
static int16_t OpenEverythingChannel(HttpRequest* req, int* index) {
    *index = OpenStreamRecord(req);
    if (*index < 0) return CVP_NO_CHANNEL_ROOM;
    WatchConn& c = WatchConnTable[*index];
    c.everything = 1;
    c.changeCursor = Changes.next;
    return CVP_OK;
}

bool ServeEventStream(HttpRequest* req) {
    // 1. Only the events path, with its query.
    if (!PathNamesPage(req->path, EVENTS_PATH)) return false;
    // 2. A stream needs a connection to stay on.
    if (req->viaUdp) {
        SendError(req, "404 not found");
        return true;
    }
    // 3. One to EVENT_NAMES_MAX names.
    EventNames& names = QueryNames;
    const char* query = req->path + strlen(EVENTS_PATH);
    if (!TakeNames(*query == '?' ? query + 1 : "", &names)) {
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
    // 5. A channel of every variable, or with a watch of every named variable that exists (none
    //    when none does): all of it, or a refusal.
    bool everything = Named(&names, EVERY_VARIABLE);
    bool exists[EVENT_NAMES_MAX];
    int existing = 0;
    for (int i = 0; i < names.count; i++) {
        exists[i] = VariableExists(names.name[i]);
        existing += exists[i] ? 1 : 0;
    }
    int index = -1;
    int16_t refusal = CVP_OK;
    if (everything) {
        refusal = OpenEverythingChannel(req, &index);
    } else if (existing > 0) {
        refusal = OpenEventChannel(req, names, exists, existing, &index);
    }
    if (refusal != CVP_OK) {
        char refused[40];
        snprintf(refused, sizeof refused, "event: refused\ndata: %d\n\n", refusal);
        Put(&out, refused);
        Flush(&out);
        return true;
    }
    // 6. The current values, in store order or in the order named; the channel is open already, so
    //    a set from now on is a change of its own.
    uint32_t lastId = 0;
    bool listWhole = true;
    if (everything) {
        listWhole = PutEveryValue(&out, &lastId);
    } else {
        for (int i = 0; i < names.count; i++) {
            char value[VALUE_READ_SIZE];
            bool found = exists[i] && StoreGetCut(names.name[i], value, sizeof value) >= 0;
            PutEvent(&out, &lastId, names.name[i], found ? value : nullptr);
        }
    }
    Flush(&out);
    // 7. The connection stays with the channel; without one, or when the browser has gone
    //    already, the pass closes it. A list that the store changed under goes out again.
    if (index < 0) return true;
    if (out.failed) {
        DropWatchesOfSocket(req->socket);
        return true;
    }
    WatchConnTable[index].lastEventId = lastId;
    WatchConnTable[index].relist = listWhole ? 0 : 1;
    req->handedOff = 1;
    return true;
}

bool SendEvents(int index) {
    WatchConn& c = WatchConnTable[index];
    SendContext to = ChannelSendContext(index, EventBuffer);
    EventOut out = {&to, 0, true, false};
    // Every event due on the channel goes out now, so none is held busy into the next pass: a
    // watched variable's value, or that it is missing.
    for (WatchEntry& e : WatchEntryTable) {
        if (!e.inUse || e.conn != index || !e.changed) continue;
        char value[VALUE_READ_SIZE];
        bool found = StoreGetCut(e.name, value, sizeof value) >= 0;
        PutEvent(&out, &c.lastEventId, e.name, found ? value : nullptr);
        e.changed = 0;
    }
    if (c.everything) PutRecordedChanges(&out, c);
    Flush(&out);
    return !out.failed;
}

bool SendKeepAlive(int index) {
    const WatchConn& c = WatchConnTable[index];
    int16_t len = static_cast<int16_t>(sizeof KEEP_ALIVE - 1);
    return send(c.socket, KEEP_ALIVE, len, SOCK_MSG_DONTWAIT) == len;
}
