// The local program's end of INT 2Fh: far pointers, the connection, the listener thread.
#include "platform/irq/int2f_stub.h"

#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/irq/local_wire.h"

namespace {

constexpr uint16_t MULTIPLEX_ID = 0x28CC;
constexpr uint16_t FAR_WINDOW_SEGMENT = 0x1000;   // window i is segment FAR_WINDOW_SEGMENT + i
constexpr uint16_t ENTRY_SEGMENT = 0xE000;         // entry i is ENTRY_SEGMENT:i*4
constexpr uint32_t WINDOW_SIZE = 0x10000;
constexpr uint32_t REPLY_MAX = WIRE_REPLY_HEADER + WIRE_CALL_MEMORY + WIRE_PIECES * 6;

// One piece of a call as the stub sends it.
struct StubPiece {
    uint32_t far;
    const uint8_t* host;
    uint16_t length;
    uint8_t flags;
};

// A reply as it came: header and body.
struct StubReply {
    bool ready;
    bool answered;   // false: refused, or the connection ended
    uint8_t header[WIRE_REPLY_HEADER];
    uint8_t body[REPLY_MAX];
    uint32_t bodyLength;
};

struct StubState {
    pthread_mutex_t farLock;          // the window and entry tables
    uintptr_t windows[FAR_WINDOWS];   // host base of each window, 0 when free
    FarHandler entries[FAR_ENTRIES];

    pthread_mutex_t callLock;         // one call of the program's own code at a time
    pthread_mutex_t stateLock;        // the fields below
    pthread_mutex_t writeLock;        // whole messages on the socket
    pthread_cond_t replied;
    int fd;                           // -1 when not connected
    bool broken;                      // the listener saw the connection end
    bool listening;
    pthread_t listener;
    StubReply mainReply;              // filled by the listener for the waiting call
    StubReply nestedReply;            // read by the listener itself inside a handler
};

StubState g_stub = {PTHREAD_MUTEX_INITIALIZER, {}, {}, PTHREAD_MUTEX_INITIALIZER,
                    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER,
                    -1, false, false, {}, {}, {}};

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

FarHandler EntryHandler(uint32_t entry) {
    if (FarSegment(entry) != ENTRY_SEGMENT || FarOffset(entry) % 4 != 0) return nullptr;
    uint32_t i = FarOffset(entry) / 4;
    if (i >= static_cast<uint32_t>(FAR_ENTRIES)) return nullptr;
    pthread_mutex_lock(&g_stub.farLock);
    FarHandler handler = g_stub.entries[i];
    pthread_mutex_unlock(&g_stub.farLock);
    return handler;
}

bool SendMessage(int fd, const uint8_t* header, size_t headerLength, const uint8_t* body, size_t bodyLength) {
    pthread_mutex_lock(&g_stub.writeLock);
    bool ok = WriteAll(fd, header, headerLength) && WriteAll(fd, body, bodyLength);
    pthread_mutex_unlock(&g_stub.writeLock);
    return ok;
}

void DeliverMain(const StubReply& from) {
    pthread_mutex_lock(&g_stub.stateLock);
    memcpy(g_stub.mainReply.header, from.header, sizeof from.header);
    memcpy(g_stub.mainReply.body, from.body, from.bodyLength);
    g_stub.mainReply.bodyLength = from.bodyLength;
    g_stub.mainReply.answered = from.header[0] == WIRE_REPLY;
    g_stub.mainReply.ready = true;
    pthread_cond_broadcast(&g_stub.replied);
    pthread_mutex_unlock(&g_stub.stateLock);
}

bool IsMainReply(const StubReply& r) {
    return r.header[0] == WIRE_REPLY || (r.header[0] == WIRE_REFUSED && r.header[1] == WIRE_CALL);
}

bool IsNestedReply(const StubReply& r) {
    return r.header[0] == WIRE_NESTED_REPLY || (r.header[0] == WIRE_REFUSED && r.header[1] == WIRE_NESTED_CALL);
}

pthread_t g_listenerThread;   // written before the thread runs; read to tell nested calls apart
int g_listenerFd = -1;

// A handler call: the handler runs here, then the server hears that it returned.
void RunHandler(int fd, const StubReply& message) {
    if (message.bodyLength < 5 || message.body[message.bodyLength - 1] != 0) return;
    FarHandler handler = EntryHandler(WireGet32(message.body));
    if (handler != nullptr) handler(reinterpret_cast<const char*>(message.body + 4));
    uint8_t header[WIRE_CALL_HEADER] = {};
    header[0] = WIRE_HANDLER_DONE;
    SendMessage(fd, header, sizeof header, nullptr, 0);
}

StubReply g_listenerMessage;   // only the listener thread uses it

// Handler calls that came while a handler was still running (the server stops waiting for a
// handler after a while and may call another): run in order once the running one has returned.
// Only the listener thread uses them.
constexpr int QUEUED_HANDLERS = 4;
StubReply* g_queued[QUEUED_HANDLERS];
int g_queuedCount;

void QueueHandler(const StubReply& message) {
    if (g_queuedCount == QUEUED_HANDLERS) return;   // more than the server's CGI slots: dropped
    StubReply* copy = static_cast<StubReply*>(malloc(sizeof(StubReply)));
    if (copy == nullptr) return;
    memcpy(copy->header, message.header, sizeof message.header);
    memcpy(copy->body, message.body, message.bodyLength);
    copy->bodyLength = message.bodyLength;
    g_queued[g_queuedCount++] = copy;
}

void RunQueuedHandlers(int fd) {
    while (g_queuedCount > 0) {
        StubReply* next = g_queued[0];
        memmove(g_queued, g_queued + 1, sizeof g_queued[0] * static_cast<size_t>(--g_queuedCount));
        RunHandler(fd, *next);
        free(next);
    }
}

void* Listen(void* arg) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    while (ReadMessage(fd, &g_listenerMessage)) {
        if (IsMainReply(g_listenerMessage))
            DeliverMain(g_listenerMessage);
        else if (g_listenerMessage.header[0] == WIRE_HANDLER)
            RunHandler(fd, g_listenerMessage);
        RunQueuedHandlers(fd);
    }
    while (g_queuedCount > 0) free(g_queued[--g_queuedCount]);   // for a connection that ended
    pthread_mutex_lock(&g_stub.stateLock);
    g_stub.broken = true;
    g_stub.mainReply.answered = false;
    g_stub.mainReply.ready = true;
    pthread_cond_broadcast(&g_stub.replied);
    pthread_mutex_unlock(&g_stub.stateLock);
    return nullptr;
}

// Ends a connection whose listener has stopped (or is told to stop): stateLock is held.
void CloseConnection() {
    if (g_stub.fd < 0) return;
    shutdown(g_stub.fd, SHUT_RDWR);
    if (g_stub.listening) {
        pthread_mutex_unlock(&g_stub.stateLock);
        pthread_join(g_stub.listener, nullptr);
        pthread_mutex_lock(&g_stub.stateLock);
    }
    close(g_stub.fd);
    g_stub.fd = -1;
    g_stub.listening = false;
    g_stub.broken = false;
}

// The connection to the server, made when there is none: its descriptor or -1 (no server).
int Connection() {
    pthread_mutex_lock(&g_stub.stateLock);
    if (g_stub.fd >= 0 && g_stub.broken) CloseConnection();
    if (g_stub.fd < 0) {
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        int fd = -1;
        if (LocalSocketPath(addr.sun_path, sizeof addr.sun_path))
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            fd = -1;
        }
        if (fd >= 0) {
            g_stub.fd = fd;
            g_stub.broken = false;
            g_listenerFd = fd;
            if (pthread_create(&g_stub.listener, nullptr, Listen,
                               reinterpret_cast<void*>(static_cast<intptr_t>(fd))) == 0) {
                g_listenerThread = g_stub.listener;
                g_stub.listening = true;
            } else {
                close(fd);
                g_stub.fd = -1;
            }
        }
    }
    int fd = g_stub.fd;
    pthread_mutex_unlock(&g_stub.stateLock);
    return fd;
}

bool OnListener() { return g_listenerFd >= 0 && pthread_equal(pthread_self(), g_listenerThread); }

// The pieces of a call to the server, by function; false when a far pointer names nothing.
struct CallPieces {
    StubPiece pieces[WIRE_PIECES];
    int count;
};

void AddPiece(CallPieces* c, uint32_t far, const void* host, uint32_t length, uint8_t flags) {
    if (c->count >= WIRE_PIECES || host == nullptr || length == 0) return;
    // A piece ends with its segment, as the memory a real-mode far pointer reaches does.
    uint32_t room = WINDOW_SIZE - FarOffset(far);
    if (length > room) length = room;
    c->pieces[c->count++] = StubPiece{far, static_cast<const uint8_t*>(host), static_cast<uint16_t>(length), flags};
}

void AddText(CallPieces* c, uint32_t far) {
    const char* text = static_cast<const char*>(FarHost(far));
    if (text == nullptr) return;
    uint32_t room = WINDOW_SIZE - FarOffset(far);
    AddPiece(c, far, text, static_cast<uint32_t>(strnlen(text, room - 1) + 1), WIRE_IN);
}

uint32_t FieldFar(const uint8_t* block, int offset) { return WireGet32(block + offset); }

void CollectPieces(const RegisterRecord* regs, CallPieces* c) {
    c->count = 0;
    if (regs->ax != MULTIPLEX_ID) return;
    uint32_t dxcx = FarPointerOf(regs->dx, regs->cx);
    uint32_t esdi = FarPointerOf(regs->es, regs->di);
    uint16_t function = regs->bx;
    if (function <= 3) {
        AddText(c, dxcx);
        if (function == 2) AddText(c, esdi);
        int16_t length = static_cast<int16_t>(regs->si);
        if (function == 3 && length > 0) AddPiece(c, esdi, FarHost(esdi), static_cast<uint32_t>(length), WIRE_IN);
    } else if (function >= 10 && function <= 13) {
        const uint8_t* block = static_cast<const uint8_t*>(FarHost(dxcx));
        if (block == nullptr) return;
        AddPiece(c, dxcx, block, 14, WIRE_IN);
        AddText(c, FieldFar(block, 0));
        if (function == 10 || function == 12) AddText(c, FieldFar(block, 4));
        if (function == 12 || function == 13) AddText(c, FieldFar(block, 10));
        uint16_t size = WireGet16(block + 8);
        if (function == 13 && size > 0)
            AddPiece(c, FieldFar(block, 4), FarHost(FieldFar(block, 4)), size, WIRE_OUT);
    } else if (function == 20) {
        const uint8_t* block = static_cast<const uint8_t*>(FarHost(dxcx));
        if (block == nullptr) return;
        AddPiece(c, dxcx, block, 18, WIRE_IN | WIRE_OUT);
        for (int field = 0; field < 16; field += 4)
            if (FieldFar(block, field) != 0) AddText(c, FieldFar(block, field));
    }
}

// What the server wrote, back into the program's memory: function 13's value when it was read,
// function 20's result field.
void WriteBack(const RegisterRecord* regs, const StubReply& reply) {
    uint32_t at = 0;
    for (int i = 0; i < reply.header[1]; ++i) {
        if (reply.bodyLength - at < 6) return;
        uint32_t far = WireGet32(reply.body + at);
        uint16_t length = WireGet16(reply.body + at + 4);
        at += 6;
        if (reply.bodyLength - at < length) return;
        const uint8_t* bytes = reply.body + at;
        at += length;
        uint8_t* host = static_cast<uint8_t*>(FarHost(far));
        if (host == nullptr) continue;
        if (regs->bx == 13 && regs->ax == 0) {
            const void* nul = memchr(bytes, 0, length);
            if (nul != nullptr) memcpy(host, bytes, static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes) + 1);
        } else if (regs->bx == 20 && length >= 18) {
            memcpy(host + 16, bytes + 16, 2);
        }
    }
}

// The whole call over the connection; false when no answer came (registers unchanged).
bool Exchange(int fd, RegisterRecord* regs) {
    CallPieces c;
    CollectPieces(regs, &c);
    bool nested = OnListener();
    static thread_local uint8_t body[WIRE_CALL_MEMORY];
    uint32_t length = 0;
    for (int i = 0; i < c.count; ++i) {
        const StubPiece& p = c.pieces[i];
        uint32_t need = WIRE_PIECE_HEADER + ((p.flags & WIRE_IN) ? p.length : 0);
        if (WIRE_CALL_MEMORY - length < need) return false;
        WirePut32(body + length, p.far);
        WirePut16(body + length + 4, p.length);
        body[length + 6] = p.flags;
        length += WIRE_PIECE_HEADER;
        if (p.flags & WIRE_IN) {
            memcpy(body + length, p.host, p.length);
            length += p.length;
        }
    }
    uint8_t header[WIRE_CALL_HEADER];
    header[0] = nested ? WIRE_NESTED_CALL : WIRE_CALL;
    header[1] = static_cast<uint8_t>(c.count);
    const uint16_t words[9] = {regs->ax, regs->bx, regs->cx, regs->dx, regs->si,
                               regs->di, regs->bp, regs->ds, regs->es};
    for (int i = 0; i < 9; ++i) WirePut16(header + 2 + 2 * i, words[i]);
    WirePut32(header + 20, length);

    if (nested) {
        // Inside a handler: this thread is the reader, so it reads its own answer.
        if (!SendMessage(fd, header, sizeof header, body, length)) return false;
        StubReply& reply = g_stub.nestedReply;
        for (;;) {
            if (!ReadMessage(fd, &reply)) return false;
            if (IsNestedReply(reply)) break;
            if (IsMainReply(reply)) DeliverMain(reply);
            if (reply.header[0] == WIRE_HANDLER) QueueHandler(reply);
        }
        if (reply.header[0] != WIRE_NESTED_REPLY) return false;
        regs->ax = WireGet16(reply.header + 2);
        WriteBack(regs, reply);
        return true;
    }
    pthread_mutex_lock(&g_stub.stateLock);
    g_stub.mainReply.ready = false;
    bool broken = g_stub.broken;
    pthread_mutex_unlock(&g_stub.stateLock);
    bool sent = !broken && SendMessage(fd, header, sizeof header, body, length);
    pthread_mutex_lock(&g_stub.stateLock);
    while (sent && !g_stub.mainReply.ready) pthread_cond_wait(&g_stub.replied, &g_stub.stateLock);
    bool answered = sent && g_stub.mainReply.answered;
    // A connection that failed is ended now, so the next call connects afresh.
    if (!sent || g_stub.broken) CloseConnection();
    pthread_mutex_unlock(&g_stub.stateLock);
    if (!answered) return false;
    regs->ax = WireGet16(g_stub.mainReply.header + 2);
    WriteBack(regs, g_stub.mainReply);
    return true;
}

}  // namespace

void Int2fCall(RegisterRecord* regs) {
    if (OnListener()) {
        Exchange(g_listenerFd, regs);
        return;
    }
    pthread_mutex_lock(&g_stub.callLock);
    int fd = Connection();
    if (fd >= 0) Exchange(fd, regs);
    pthread_mutex_unlock(&g_stub.callLock);
}

uint32_t FarPointer(const void* p, uint32_t length) {
    if (p == nullptr) return 0;
    if (length == 0) length = 1;
    uintptr_t at = reinterpret_cast<uintptr_t>(p);
    uint32_t far = 0;
    pthread_mutex_lock(&g_stub.farLock);
    for (int i = 0; i < FAR_WINDOWS && far == 0; ++i) {
        uintptr_t base = g_stub.windows[i];
        if (base == 0) {
            // A new window starts just below p, so the whole range fits it.
            base = at & ~static_cast<uintptr_t>(0xF);
            if (base == 0) base = 16;   // 0 marks a free window
            if (at < base || at - base + length > WINDOW_SIZE) break;
            g_stub.windows[i] = base;
        }
        if (at >= base && at - base + length <= WINDOW_SIZE)
            far = FarPointerOf(static_cast<uint16_t>(FAR_WINDOW_SEGMENT + i), static_cast<uint16_t>(at - base));
    }
    pthread_mutex_unlock(&g_stub.farLock);
    return far;
}

void* FarHost(uint32_t far) {
    uint16_t segment = FarSegment(far);
    if (segment < FAR_WINDOW_SEGMENT || segment >= FAR_WINDOW_SEGMENT + FAR_WINDOWS) return nullptr;
    pthread_mutex_lock(&g_stub.farLock);
    uintptr_t base = g_stub.windows[segment - FAR_WINDOW_SEGMENT];
    pthread_mutex_unlock(&g_stub.farLock);
    return base == 0 ? nullptr : reinterpret_cast<void*>(base + FarOffset(far));
}

uint32_t FarEntry(FarHandler handler) {
    if (handler == nullptr) return 0;
    uint32_t far = 0;
    pthread_mutex_lock(&g_stub.farLock);
    for (int i = 0; i < FAR_ENTRIES && far == 0; ++i) {
        if (g_stub.entries[i] == nullptr) g_stub.entries[i] = handler;
        if (g_stub.entries[i] == handler) far = FarPointerOf(ENTRY_SEGMENT, static_cast<uint16_t>(i * 4));
    }
    pthread_mutex_unlock(&g_stub.farLock);
    return far;
}

void Int2fDisconnectForTest() {
    pthread_mutex_lock(&g_stub.callLock);
    pthread_mutex_lock(&g_stub.stateLock);
    CloseConnection();
    pthread_mutex_unlock(&g_stub.stateLock);
    pthread_mutex_unlock(&g_stub.callLock);
}
