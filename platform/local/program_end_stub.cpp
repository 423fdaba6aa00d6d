// The local program's end of INT 2Fh: far pointers, the connection and its reader, the CGI names
// kept for the next connection.
#include "platform/local/program_end_stub.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/bios/bios_clock.h"
#include "platform/local/wire_format.h"
#include "protocol/protocol.h"

namespace {

constexpr uint16_t FAR_WINDOW_SEGMENT = 0x1000;   // window i of generation g: this + g * FAR_WINDOWS + i
constexpr uint16_t ENTRY_SEGMENT = 0xE000;         // entry i is ENTRY_SEGMENT:i*4
constexpr int FAR_GENERATIONS = (ENTRY_SEGMENT - FAR_WINDOW_SEGMENT) / FAR_WINDOWS;
constexpr uint32_t WINDOW_SIZE = 0x10000;
constexpr uint32_t REPLY_MAX = WIRE_REPLY_HEADER + WIRE_CALL_MEMORY + WIRE_PIECES * 6;
constexpr size_t NAME_SIZE = 64;             // the server's CGI names: 63 characters and the NUL
constexpr int RECONNECT_FIRST_MS = 100;
constexpr int RECONNECT_LAST_MS = 5000;

// ---- Far pointers ---------------------------------------------------------------------------

// One window of the program's memory. Its generation counts its takeovers and is part of the
// segment of every pointer into it, so a pointer from before a takeover names nothing.
struct FarWindow {
    uintptr_t base;        // host address of offset 0
    uint64_t lastUse;      // when a pointer into it was last made or resolved; 0: never opened
    uint16_t generation;   // 0 .. FAR_GENERATIONS - 1
};

struct FarTable {
    FarWindow windows[FAR_WINDOWS];
    uint64_t uses;
    FarHandler entries[FAR_ENTRIES];
};

pthread_mutex_t g_farLock = PTHREAD_MUTEX_INITIALIZER;
FarTable g_far;   // under g_farLock

uint16_t WindowSegment(int window) {
    return static_cast<uint16_t>(FAR_WINDOW_SEGMENT + g_far.windows[window].generation * FAR_WINDOWS + window);
}

// The host address behind a far pointer and the bytes up to its segment's end (null when it names
// no open window of its generation).
uint8_t* Resolve(uint32_t far, uint32_t* room) {
    uint16_t segment = FarSegment(far);
    if (segment < FAR_WINDOW_SEGMENT || segment >= ENTRY_SEGMENT) return nullptr;
    int index = segment - FAR_WINDOW_SEGMENT;
    int window = index % FAR_WINDOWS;
    uint8_t* host = nullptr;
    pthread_mutex_lock(&g_farLock);
    FarWindow& w = g_far.windows[window];
    if (w.lastUse != 0 && w.generation == index / FAR_WINDOWS) {
        w.lastUse = ++g_far.uses;
        host = reinterpret_cast<uint8_t*>(w.base + FarOffset(far));
    }
    pthread_mutex_unlock(&g_farLock);
    *room = WINDOW_SIZE - FarOffset(far);
    return host;
}

FarHandler EntryHandler(uint32_t entry) {
    if (FarSegment(entry) != ENTRY_SEGMENT || FarOffset(entry) % 4 != 0) return nullptr;
    uint32_t i = FarOffset(entry) / 4;
    if (i >= static_cast<uint32_t>(FAR_ENTRIES)) return nullptr;
    pthread_mutex_lock(&g_farLock);
    FarHandler handler = g_far.entries[i];
    pthread_mutex_unlock(&g_farLock);
    return handler;
}

// ---- The pieces of a call -------------------------------------------------------------------

// One piece of a call as the stub sends it: where the far pointer led when the call was made.
struct StubPiece {
    uint32_t far;
    uint8_t* host;
    uint16_t length;
    uint8_t flags;
};

struct CallPieces {
    StubPiece pieces[WIRE_PIECES];
    int count;
    uint32_t body;   // bytes of the message body
    uint32_t room;   // bytes the server lays out behind it for pieces to fill
};

int AddPiece(CallPieces* c, uint32_t far, uint8_t* host, uint32_t room, uint32_t length, uint8_t flags) {
    if (host == nullptr || length > room) return INT2F_BAD_POINTER;
    if (length > 0xFFFF || c->count == WIRE_PIECES) return INT2F_TOO_LARGE;
    c->pieces[c->count++] = StubPiece{far, host, static_cast<uint16_t>(length), flags};
    c->body += WIRE_PIECE_HEADER + ((flags & WIRE_IN) ? length : 0);
    if (!(flags & WIRE_IN)) c->room += length;
    return c->body + c->room > WIRE_CALL_MEMORY ? INT2F_TOO_LARGE : INT2F_ANSWERED;
}

int AddMemory(CallPieces* c, uint32_t far, uint32_t length, uint8_t flags) {
    uint32_t room = 0;
    uint8_t* host = Resolve(far, &room);
    return AddPiece(c, far, host, room, length, flags);
}

// A text goes whole, with its NUL, which must lie inside its segment.
int AddText(CallPieces* c, uint32_t far) {
    uint32_t room = 0;
    uint8_t* text = Resolve(far, &room);
    if (text == nullptr) return INT2F_BAD_POINTER;
    size_t length = strnlen(reinterpret_cast<const char*>(text), room);
    if (length == room) return INT2F_BAD_POINTER;
    return AddPiece(c, far, text, room, static_cast<uint32_t>(length + 1), WIRE_IN);
}

uint32_t FieldFar(const uint8_t* block, int offset) { return WireGet32(block + offset); }

// The memory that the function's pointers name, as the server will read it.
int CollectPieces(const RegisterRecord* regs, CallPieces* c) {
    c->count = 0;
    c->body = 0;
    c->room = 0;
    if (regs->ax != API_SIGNATURE) return INT2F_ANSWERED;
    uint32_t dxcx = FarPointerOf(regs->dx, regs->cx);
    uint32_t esdi = FarPointerOf(regs->es, regs->di);
    uint16_t function = regs->bx;
    int r = INT2F_ANSWERED;
    if (function <= API_CGI_REPLY_BUFFER) {
        r = AddText(c, dxcx);
        if (r == INT2F_ANSWERED && function == API_CGI_REPLY_FILE) r = AddText(c, esdi);
        int16_t length = static_cast<int16_t>(regs->si);
        if (r == INT2F_ANSWERED && function == API_CGI_REPLY_BUFFER && length > 0)
            r = AddMemory(c, esdi, static_cast<uint32_t>(length), WIRE_IN);
    } else if (function >= API_VAR_CREATE && function <= API_VAR_GET) {
        r = AddMemory(c, dxcx, API_BLOCK_BYTES, WIRE_IN);
        if (r != INT2F_ANSWERED) return r;
        const uint8_t* block = c->pieces[0].host;
        r = AddText(c, FieldFar(block, 0));
        if (r == INT2F_ANSWERED && (function == API_VAR_CREATE || function == API_VAR_SET)) r = AddText(c, FieldFar(block, 4));
        if (r == INT2F_ANSWERED && (function == API_VAR_SET || function == API_VAR_GET)) r = AddText(c, FieldFar(block, 10));
        uint16_t size = WireGet16(block + 8);
        if (r == INT2F_ANSWERED && function == API_VAR_GET && size > 0) r = AddMemory(c, FieldFar(block, 4), size, WIRE_OUT);
    } else if (function == API_SEND_MAIL) {
        r = AddMemory(c, dxcx, MAIL_BLOCK_BYTES, WIRE_IN | WIRE_OUT);
        if (r != INT2F_ANSWERED) return r;
        const uint8_t* block = c->pieces[0].host;
        for (int field = 0; field < 16 && r == INT2F_ANSWERED; field += 4)
            if (FieldFar(block, field) != 0) r = AddText(c, FieldFar(block, field));
    }
    return r;
}

// ---- Messages -------------------------------------------------------------------------------

// A message from the server as it came: header and body.
struct StubReply {
    uint8_t header[WIRE_REPLY_HEADER];
    uint8_t body[REPLY_MAX];
    uint32_t bodyLength;
};

bool ReadAll(int fd, uint8_t* into, size_t n) {
    while (n > 0) {
        ssize_t got = recv(fd, into, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        into += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* bytes, size_t n) {
    while (n > 0) {
        ssize_t sent = send(fd, bytes, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

// The next message from the server into `reply` (bodies too long for it end the connection).
bool ReadMessage(int fd, StubReply* reply) {
    if (!ReadAll(fd, reply->header, sizeof reply->header)) return false;
    reply->bodyLength = WireGet32(reply->header + 4);
    if (reply->bodyLength > sizeof reply->body) return false;
    return ReadAll(fd, reply->body, reply->bodyLength);
}

bool IsMainReply(const StubReply& r) {
    return r.header[0] == WIRE_REPLY || (r.header[0] == WIRE_REFUSED && r.header[1] == WIRE_CALL);
}

bool IsNestedReply(const StubReply& r) {
    return r.header[0] == WIRE_NESTED_REPLY || (r.header[0] == WIRE_REFUSED && r.header[1] == WIRE_NESTED_CALL);
}

// What the server wrote, back into the program's memory where the call's pieces lay (never
// beyond a piece): function 13's value when it was read, function 20's result field.
void WriteBack(const RegisterRecord* regs, const CallPieces& c, const StubReply& reply) {
    uint32_t at = 0;
    for (int i = 0; i < reply.header[1]; ++i) {
        if (reply.bodyLength - at < 6) return;
        uint32_t far = WireGet32(reply.body + at);
        uint16_t length = WireGet16(reply.body + at + 4);
        at += 6;
        if (reply.bodyLength - at < length) return;
        const uint8_t* bytes = reply.body + at;
        at += length;
        uint8_t* host = nullptr;
        for (int k = 0; k < c.count && host == nullptr; ++k)
            if (c.pieces[k].far == far && length <= c.pieces[k].length && (c.pieces[k].flags & WIRE_OUT))
                host = c.pieces[k].host;
        if (host == nullptr) continue;
        if (regs->bx == API_VAR_GET && regs->ax == 0) {
            const void* nul = memchr(bytes, 0, length);
            if (nul != nullptr) memcpy(host, bytes, static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes) + 1);
        } else if (regs->bx == API_SEND_MAIL && length >= MAIL_BLOCK_BYTES) {
            memcpy(host + 16, bytes + 16, 2);
        }
    }
}

// The call message's header and body (into `body`, WIRE_CALL_MEMORY bytes).
void BuildCall(uint8_t kind, const RegisterRecord* regs, const CallPieces& c, uint8_t* header, uint8_t* body) {
    uint32_t length = 0;
    for (int i = 0; i < c.count; ++i) {
        const StubPiece& p = c.pieces[i];
        WirePut32(body + length, p.far);
        WirePut16(body + length + 4, p.length);
        body[length + 6] = p.flags;
        length += WIRE_PIECE_HEADER;
        if (p.flags & WIRE_IN) {
            memcpy(body + length, p.host, p.length);
            length += p.length;
        }
    }
    header[0] = kind;
    header[1] = static_cast<uint8_t>(c.count);
    const uint16_t words[9] = {regs->ax, regs->bx, regs->cx, regs->dx, regs->si,
                               regs->di, regs->bp, regs->ds, regs->es};
    for (int i = 0; i < 9; ++i) WirePut16(header + 2 + 2 * i, words[i]);
    WirePut32(header + 20, length);
}

// ---- The connection -------------------------------------------------------------------------

// A CGI name the server registered for the program.
struct StubName {
    bool used;
    char name[NAME_SIZE];
    uint32_t entry;
};

// What became of the main code's call: its reply came, or the connection ended first.
constexpr uint8_t MAIN_WAITING = 0;
constexpr uint8_t MAIN_ANSWERED = 1;
constexpr uint8_t MAIN_REFUSED = 2;
constexpr uint8_t MAIN_ENDED = 3;

struct StubConnection {
    bool connected;          // fd is the connection, and its reader runs
    int fd;
    uint32_t number;         // connections made so far: a call knows whether its own ended
    uint8_t closedWhy;       // what WIRE_CLOSED said on this connection, 0 nothing
    bool reconnecting;       // a thread makes the connection again in the background
    uint8_t mainState;       // MAIN_*, of the main code's call under way
    StubReply mainReply;     // filled by the reader for that call
    StubName names[INT2F_NAMES];
};

// Lock order: callLock, then writeLock, then stateLock. The descriptor is closed only with both
// writeLock and stateLock held, so a writer or a reader of the state never meets a number that
// was reused for another file.
pthread_mutex_t g_callLock = PTHREAD_MUTEX_INITIALIZER;    // one call of the program's own code
                                                           // at a time, and the making of a connection
pthread_mutex_t g_writeLock = PTHREAD_MUTEX_INITIALIZER;   // whole messages on the socket
pthread_mutex_t g_stateLock = PTHREAD_MUTEX_INITIALIZER;   // g_conn
pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;       // a main reply came, a connection ended
StubConnection g_conn;

// The thread that reads the connection (it runs the handlers) knows itself and its connection.
thread_local bool t_reader;
thread_local int t_fd;
thread_local uint32_t t_number;
thread_local uint8_t t_body[WIRE_CALL_MEMORY];   // the body of this thread's call

// Only the reader uses these: the message being read, the reply to a handler's call, and the
// handler calls that came while a handler was still running (the server stops waiting for a
// handler after a while and may call another), run in order once the running one has returned.
constexpr int QUEUED_HANDLERS = 4;
StubReply g_readerMessage;
StubReply g_nestedReply;
StubReply* g_queued[QUEUED_HANDLERS];
int g_queuedCount;

bool HasNames() {
    for (const StubName& n : g_conn.names)
        if (n.used) return true;
    return false;
}

// stateLock is held: the first kept name equal to `name` (and to `entry` unless that is 0) goes.
void ForgetName(const char* name, uint32_t entry) {
    for (StubName& n : g_conn.names) {
        if (!n.used || strcmp(n.name, name) != 0 || (entry != 0 && n.entry != entry)) continue;
        n.used = false;
        return;
    }
}

// An answered call of function 0 or 1 changes the names kept for the next connection.
void Remember(uint16_t function, uint16_t ax, const CallPieces& c, uint32_t entry) {
    if (ax != 0 || c.count == 0 || (function != API_CGI_REGISTER && function != API_CGI_UNREGISTER)) return;
    const char* name = reinterpret_cast<const char*>(c.pieces[0].host);
    if (strnlen(name, NAME_SIZE) == NAME_SIZE) return;
    pthread_mutex_lock(&g_stateLock);
    if (function == API_CGI_UNREGISTER) {
        ForgetName(name, 0);
    } else {
        for (StubName& n : g_conn.names) {
            if (n.used) continue;
            n.used = true;
            memcpy(n.name, name, strlen(name) + 1);
            n.entry = entry;
            break;
        }
    }
    pthread_mutex_unlock(&g_stateLock);
}

void NoteClosed(uint8_t why) {
    pthread_mutex_lock(&g_stateLock);
    g_conn.closedWhy = why;
    pthread_mutex_unlock(&g_stateLock);
}

// One whole message on connection `number`; false when that connection is gone.
bool SendMessage(uint32_t number, const uint8_t* header, size_t headerLength, const uint8_t* body, size_t bodyLength) {
    pthread_mutex_lock(&g_writeLock);
    pthread_mutex_lock(&g_stateLock);
    int fd = g_conn.connected && g_conn.number == number ? g_conn.fd : -1;
    pthread_mutex_unlock(&g_stateLock);
    bool ok = fd >= 0 && WriteAll(fd, header, headerLength) && WriteAll(fd, body, bodyLength);
    pthread_mutex_unlock(&g_writeLock);
    return ok;
}

void DeliverMain(const StubReply& from) {
    pthread_mutex_lock(&g_stateLock);
    memcpy(g_conn.mainReply.header, from.header, sizeof from.header);
    memcpy(g_conn.mainReply.body, from.body, from.bodyLength);
    g_conn.mainReply.bodyLength = from.bodyLength;
    g_conn.mainState = from.header[0] == WIRE_REPLY ? MAIN_ANSWERED : MAIN_REFUSED;
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_stateLock);
}

// A handler call: the handler runs here, then the server hears that it returned.
void RunHandler(uint32_t number, const StubReply& message) {
    if (message.bodyLength < 5 || message.body[message.bodyLength - 1] != 0) return;
    FarHandler handler = EntryHandler(WireGet32(message.body));
    if (handler != nullptr) handler(reinterpret_cast<const char*>(message.body + 4));
    uint8_t header[WIRE_CALL_HEADER] = {};
    header[0] = WIRE_HANDLER_DONE;
    SendMessage(number, header, sizeof header, nullptr, 0);
}

void QueueHandler(const StubReply& message) {
    if (g_queuedCount == QUEUED_HANDLERS) return;   // more than the server's CGI slots: dropped
    StubReply* copy = static_cast<StubReply*>(malloc(sizeof(StubReply)));
    if (copy == nullptr) return;
    memcpy(copy->header, message.header, sizeof message.header);
    memcpy(copy->body, message.body, message.bodyLength);
    copy->bodyLength = message.bodyLength;
    g_queued[g_queuedCount++] = copy;
}

void RunQueuedHandlers(uint32_t number) {
    while (g_queuedCount > 0) {
        StubReply* next = g_queued[0];
        memmove(g_queued, g_queued + 1, sizeof g_queued[0] * static_cast<size_t>(--g_queuedCount));
        RunHandler(number, *next);
        free(next);
    }
}

// The reader saw its connection end: descriptor and connection are forgotten, a call waiting for
// its answer hears it. True when this thread is to make the connection again in the background.
bool EndConnection(int fd) {
    while (g_queuedCount > 0) free(g_queued[--g_queuedCount]);
    shutdown(fd, SHUT_RDWR);   // a writer still sending on it returns
    pthread_mutex_lock(&g_writeLock);
    pthread_mutex_lock(&g_stateLock);
    close(fd);
    g_conn.connected = false;
    g_conn.fd = -1;
    if (g_conn.mainState == MAIN_WAITING) g_conn.mainState = MAIN_ENDED;
    bool again = HasNames() && !g_conn.reconnecting;
    if (again) g_conn.reconnecting = true;
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_stateLock);
    pthread_mutex_unlock(&g_writeLock);
    return again;
}

int ExchangeMain(RegisterRecord* regs, const CallPieces& c, bool* retry);
int Connect();

// Makes the connection again while the program holds CGI names and has none, waiting longer
// between tries the longer the server stays away.
void ReconnectInBackground() {
    int waitMs = RECONNECT_FIRST_MS;
    for (;;) {
        poll(nullptr, 0, waitMs);
        pthread_mutex_lock(&g_callLock);
        pthread_mutex_lock(&g_stateLock);
        bool wanted = HasNames() && !g_conn.connected;
        pthread_mutex_unlock(&g_stateLock);
        if (wanted) Connect();
        pthread_mutex_lock(&g_stateLock);
        // Decided with the state locked, so that a connection that ends after this look finds no
        // thread making it again and makes it itself.
        bool done = !HasNames() || g_conn.connected;
        if (done) g_conn.reconnecting = false;
        pthread_mutex_unlock(&g_stateLock);
        pthread_mutex_unlock(&g_callLock);
        if (done) return;
        waitMs = waitMs * 2 < RECONNECT_LAST_MS ? waitMs * 2 : RECONNECT_LAST_MS;
    }
}

void* Read(void*) {
    pthread_detach(pthread_self());
    pthread_mutex_lock(&g_stateLock);
    int fd = g_conn.fd;
    uint32_t number = g_conn.number;
    pthread_mutex_unlock(&g_stateLock);
    t_reader = true;
    t_fd = fd;
    t_number = number;
    while (ReadMessage(fd, &g_readerMessage)) {
        uint8_t kind = g_readerMessage.header[0];
        if (IsMainReply(g_readerMessage))
            DeliverMain(g_readerMessage);
        else if (kind == WIRE_HANDLER)
            RunHandler(number, g_readerMessage);
        else if (kind == WIRE_CLOSED)
            NoteClosed(g_readerMessage.header[1]);
        RunQueuedHandlers(number);
    }
    bool again = EndConnection(fd);
    t_reader = false;
    if (again) ReconnectInBackground();
    return nullptr;
}

// The names kept, registered on a new connection before anything else goes over it. A name the
// server refuses now is forgotten; when the connection fails meanwhile, the rest are kept.
void RegisterNamesAgain() {
    StubName names[INT2F_NAMES];
    pthread_mutex_lock(&g_stateLock);
    memcpy(names, g_conn.names, sizeof names);
    pthread_mutex_unlock(&g_stateLock);
    for (const StubName& n : names) {
        if (!n.used) continue;
        RegisterRecord regs = {};
        regs.ax = API_SIGNATURE;
        regs.bx = API_CGI_REGISTER;
        uint32_t far = FarText(n.name);
        regs.dx = FarSegment(far);
        regs.cx = FarOffset(far);
        regs.es = FarSegment(n.entry);
        regs.di = FarOffset(n.entry);
        CallPieces c;
        if (CollectPieces(&regs, &c) != INT2F_ANSWERED) continue;
        bool retry = false;
        if (ExchangeMain(&regs, c, &retry) != INT2F_ANSWERED) return;
        if (regs.ax != 0) {
            pthread_mutex_lock(&g_stateLock);
            ForgetName(n.name, n.entry);
            pthread_mutex_unlock(&g_stateLock);
        }
    }
}

// The connection, made when there is none (callLock is held): INT2F_ANSWERED when there is one.
int Connect() {
    pthread_mutex_lock(&g_stateLock);
    bool connected = g_conn.connected;
    pthread_mutex_unlock(&g_stateLock);
    if (connected) return INT2F_ANSWERED;
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (!LocalSocketPath(addr.sun_path, sizeof addr.sun_path)) return INT2F_NO_SERVER;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return INT2F_REFUSED;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // No socket, or one that a server left behind with nobody listening: no server. Anything
        // else (a directory that is not ours, say) refuses this process.
        int error = errno;
        close(fd);
        return error == ENOENT || error == ECONNREFUSED || error == ENOTDIR ? INT2F_NO_SERVER : INT2F_REFUSED;
    }
    pthread_mutex_lock(&g_writeLock);
    pthread_mutex_lock(&g_stateLock);
    g_conn.connected = true;
    g_conn.fd = fd;
    g_conn.number++;
    g_conn.closedWhy = 0;
    pthread_mutex_unlock(&g_stateLock);
    pthread_mutex_unlock(&g_writeLock);
    pthread_t reader;
    if (pthread_create(&reader, nullptr, Read, nullptr) != 0) {
        pthread_mutex_lock(&g_writeLock);
        pthread_mutex_lock(&g_stateLock);
        close(fd);
        g_conn.connected = false;
        g_conn.fd = -1;
        pthread_mutex_unlock(&g_stateLock);
        pthread_mutex_unlock(&g_writeLock);
        return INT2F_REFUSED;
    }
    RegisterNamesAgain();
    return INT2F_ANSWERED;
}

int Turned(uint8_t why) {
    if (why == WIRE_FULL) return INT2F_FULL;
    if (why == WIRE_NOT_ALLOWED) return INT2F_REFUSED;
    return INT2F_LOST;
}

// A call of the program's own code over the connection (callLock is held). *retry: it was
// certainly not carried out and a new connection may take it.
int ExchangeMain(RegisterRecord* regs, const CallPieces& c, bool* retry) {
    *retry = false;
    uint8_t* body = t_body;
    uint8_t header[WIRE_CALL_HEADER];
    BuildCall(WIRE_CALL, regs, c, header, body);
    pthread_mutex_lock(&g_stateLock);
    uint32_t number = g_conn.number;
    bool connected = g_conn.connected;
    g_conn.mainState = MAIN_WAITING;
    pthread_mutex_unlock(&g_stateLock);
    bool sent = connected && SendMessage(number, header, sizeof header, body, WireGet32(header + 20));
    pthread_mutex_lock(&g_stateLock);
    if (!sent) {
        // Nothing of it was carried out. The connection is ended here and waited for, so that a
        // new call connects afresh.
        if (g_conn.connected && g_conn.number == number) shutdown(g_conn.fd, SHUT_RDWR);
        while (g_conn.connected && g_conn.number == number) pthread_cond_wait(&g_changed, &g_stateLock);
        uint8_t why = connected ? g_conn.closedWhy : 0;
        pthread_mutex_unlock(&g_stateLock);
        *retry = why != WIRE_FULL && why != WIRE_NOT_ALLOWED;
        return Turned(why);
    }
    while (g_conn.mainState == MAIN_WAITING) pthread_cond_wait(&g_changed, &g_stateLock);
    uint8_t state = g_conn.mainState;
    uint8_t why = g_conn.closedWhy;
    pthread_mutex_unlock(&g_stateLock);
    if (state == MAIN_REFUSED) return INT2F_BAD_POINTER;
    if (state == MAIN_ENDED) {
        // A connection the server ended for its silence read nothing of this call.
        *retry = why == WIRE_IDLE;
        return Turned(why);
    }
    regs->ax = WireGet16(g_conn.mainReply.header + 2);
    WriteBack(regs, c, g_conn.mainReply);
    return INT2F_ANSWERED;
}

// A call made inside a handler: the reader sends it and reads its answer itself.
int ExchangeNested(RegisterRecord* regs, const CallPieces& c) {
    uint8_t* body = t_body;
    uint8_t header[WIRE_CALL_HEADER];
    BuildCall(WIRE_NESTED_CALL, regs, c, header, body);
    if (!SendMessage(t_number, header, sizeof header, body, WireGet32(header + 20))) return INT2F_LOST;
    StubReply& reply = g_nestedReply;
    for (;;) {
        if (!ReadMessage(t_fd, &reply)) return INT2F_LOST;
        if (IsNestedReply(reply)) break;
        if (IsMainReply(reply))
            DeliverMain(reply);
        else if (reply.header[0] == WIRE_HANDLER)
            QueueHandler(reply);
        else if (reply.header[0] == WIRE_CLOSED)
            NoteClosed(reply.header[1]);
    }
    if (reply.header[0] != WIRE_NESTED_REPLY) return INT2F_BAD_POINTER;
    regs->ax = WireGet16(reply.header + 2);
    WriteBack(regs, c, reply);
    return INT2F_ANSWERED;
}

}  // namespace

int Int2fCall(RegisterRecord* regs) {
    // The pointers are followed now, while they are certainly good.
    CallPieces c;
    int outcome = CollectPieces(regs, &c);
    if (outcome != INT2F_ANSWERED) return outcome;
    bool signature = regs->ax == API_SIGNATURE;
    uint32_t entry = FarPointerOf(regs->es, regs->di);
    if (t_reader) {
        outcome = ExchangeNested(regs, c);
    } else {
        pthread_mutex_lock(&g_callLock);
        for (int attempt = 0;; ++attempt) {
            outcome = Connect();
            if (outcome != INT2F_ANSWERED) break;
            bool retry = false;
            outcome = ExchangeMain(regs, c, &retry);
            if (!retry || attempt > 0) break;
        }
        pthread_mutex_unlock(&g_callLock);
    }
    if (outcome == INT2F_ANSWERED && signature) Remember(regs->bx, regs->ax, c, entry);
    return outcome;
}

uint32_t FarPointer(const void* p, uint32_t length) {
    if (p == nullptr) return 0;
    if (length == 0) length = 1;
    if (length > WINDOW_SIZE) return 0;
    uintptr_t at = reinterpret_cast<uintptr_t>(p);
    uint32_t far = 0;
    pthread_mutex_lock(&g_farLock);
    int chosen = -1;
    for (int i = 0; i < FAR_WINDOWS && chosen < 0; ++i) {
        const FarWindow& w = g_far.windows[i];
        if (w.lastUse != 0 && at >= w.base && at - w.base <= WINDOW_SIZE - length) chosen = i;
    }
    // None holds the whole range: one opens just below it, in place of the window used longest
    // ago (one never opened comes first, as its last use is 0).
    uintptr_t base = at & ~static_cast<uintptr_t>(0xF);
    if (chosen < 0 && at - base <= WINDOW_SIZE - length) {
        chosen = 0;
        for (int i = 1; i < FAR_WINDOWS; ++i)
            if (g_far.windows[i].lastUse < g_far.windows[chosen].lastUse) chosen = i;
        FarWindow& w = g_far.windows[chosen];
        if (w.lastUse != 0) w.generation = static_cast<uint16_t>((w.generation + 1) % FAR_GENERATIONS);
        w.base = base;
    }
    if (chosen >= 0) {
        FarWindow& w = g_far.windows[chosen];
        w.lastUse = ++g_far.uses;
        far = FarPointerOf(WindowSegment(chosen), static_cast<uint16_t>(at - w.base));
    }
    pthread_mutex_unlock(&g_farLock);
    return far;
}

uint32_t FarText(const char* text) {
    return text == nullptr ? 0 : FarPointer(text, static_cast<uint32_t>(strlen(text) + 1));
}

void* FarHost(uint32_t far) {
    uint32_t room = 0;
    return Resolve(far, &room);
}

uint32_t FarEntry(FarHandler handler) {
    if (handler == nullptr) return 0;
    uint32_t far = 0;
    pthread_mutex_lock(&g_farLock);
    for (int i = 0; i < FAR_ENTRIES && far == 0; ++i) {
        if (g_far.entries[i] == nullptr) g_far.entries[i] = handler;
        if (g_far.entries[i] == handler) far = FarPointerOf(ENTRY_SEGMENT, static_cast<uint16_t>(i * 4));
    }
    pthread_mutex_unlock(&g_farLock);
    return far;
}

void Int2fPause() {
    // A test clock that moves only when waited on gives no time to the next tick: a nominal one.
    int ms = ClockMsToNextTick();
    poll(nullptr, 0, ms > 0 ? ms : MS_PER_TICK);
}

void Int2fDisconnectForTest() {
    pthread_mutex_lock(&g_callLock);
    pthread_mutex_lock(&g_stateLock);
    for (StubName& n : g_conn.names) n.used = false;
    if (g_conn.connected) shutdown(g_conn.fd, SHUT_RDWR);
    while (g_conn.connected) pthread_cond_wait(&g_changed, &g_stateLock);
    pthread_mutex_unlock(&g_stateLock);
    pthread_mutex_unlock(&g_callLock);
}
