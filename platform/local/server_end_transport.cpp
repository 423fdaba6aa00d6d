// The server's end of the local program interface: the Unix socket listener, the connected
// programs, their calls raised as INT 2Fh, and CGI handlers called back in their programs.
#include "platform/local/server_end_transport.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/bios/bios_clock.h"
#include "platform/dos/dos_resident.h"
#include "platform/irq/halt.h"
#include "platform/irq/interrupts.h"
#include "platform/local/server_end_call.h"
#include "platform/machine/machine_loop.h"
#include "platform/stack/stack.h"
#include "protocol/protocol.h"

namespace {

constexpr uint16_t NESTED_FUNCTION_LAST = API_VAR_GET;   // the functions a handler may call
constexpr int SEND_WAIT_MS = 2000;              // a program that reads nothing is dropped then
constexpr uint32_t LISTENER_TAG = 0xFFFF;       // epoll data of the listener; programs are 0..

// LocalProgram: one connected program. Its main code and its CGI handler (while the server waits
// for it) may each have one call outstanding, so each has a call record of its own.
struct LocalProgram {
    int fd;                      // -1 when free
    int busy;                    // calls of this program being served; the slot is not reused
    uint8_t header[WIRE_CALL_HEADER];
    uint32_t headerHave;         // header bytes received of the message coming in
    LocalCall* receiving;        // the call whose body is coming in, or null
    uint32_t bodyHave;
    bool mainWaiting;            // main holds a complete call not yet served
    bool nestedWaiting;
    bool mainServing;            // main's call is being served: its memory must stay as it is
    bool nestedServing;
    bool handlerDone;            // the handler the server waits for has returned
    uint64_t heardMs;            // host time of its last complete message, or of its connection
    // Main's call whose answer waits for the server's work: its flag and the routine that gives
    // the answer (null: none). mainServing stays set meanwhile, and the slot is not reused.
    const volatile uint16_t* deferredFlag;
    uint16_t (*deferredFinish)();
    LocalCall main;
    LocalCall nested;
};

struct LocalCallsState {
    int listenFd;
    int epollFd;
    char path[sizeof(sockaddr_un::sun_path)];
    LocalProgram programs[LOCAL_PROGRAMS];
    LocalCall* current;          // the call INT 2Fh is serving, or null
    uint16_t currentProgram;
    LocalProgram* currentSlot;   // the program of a call the transport serves (null: a test's raise)
    void (*ended)(uint16_t program);
    bool (*peerReader)(int fd, unsigned* uid);
    int idleLimitMs;             // 0: LOCAL_IDLE_MS
    bool ready;
};

LocalCallsState g_local;

void EnsureReady() {
    if (g_local.ready) return;
    g_local.listenFd = -1;
    g_local.epollFd = -1;
    for (LocalProgram& p : g_local.programs) p.fd = -1;
    g_local.ready = true;
}

uint64_t HostMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

bool PeerCredentials(int fd, unsigned* uid) {
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    *uid = static_cast<unsigned>(cred.uid);
    return true;
}

bool PeerAllowed(int fd) {
    unsigned uid = 0;
    bool (*reader)(int, unsigned*) = g_local.peerReader ? g_local.peerReader : PeerCredentials;
    if (!reader(fd, &uid)) return false;
    return uid == static_cast<unsigned>(geteuid()) || uid == 0;
}

uint16_t ProgramId(const LocalProgram& p) {
    return static_cast<uint16_t>(&p - g_local.programs + 1);
}

void ResetReceive(LocalProgram& p) {
    p.headerHave = 0;
    p.receiving = nullptr;
    p.bodyHave = 0;
}

// The connection ended or broke the protocol: the program is forgotten and the server told.
void Drop(LocalProgram& p) {
    if (p.fd < 0) return;
    close(p.fd);   // also leaves the epoll set
    p.fd = -1;
    ResetReceive(p);
    p.mainWaiting = false;
    p.nestedWaiting = false;
    p.handlerDone = false;
    if (g_local.ended) g_local.ended(ProgramId(p));
}

// All of `n` bytes, waiting (bounded) while the program's socket is full.
bool SendAll(LocalProgram& p, const uint8_t* bytes, size_t n) {
    uint64_t deadline = HostMs() + SEND_WAIT_MS;
    while (n > 0) {
        ssize_t sent = send(p.fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            bytes += sent;
            n -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        uint64_t now = HostMs();
        if (now >= deadline) return false;
        pollfd pfd = {p.fd, POLLOUT, 0};
        poll(&pfd, 1, static_cast<int>(deadline - now));
    }
    return true;
}

void SendHeader(uint8_t* header, uint8_t kind, uint8_t count, uint16_t ax, uint32_t bodyLength) {
    header[0] = kind;
    header[1] = count;
    WirePut16(header + 2, ax);
    WirePut32(header + 4, bodyLength);
}

// The answer to a call: AX and every piece the program gave for the server to fill.
bool SendReply(LocalProgram& p, LocalCall* call, uint8_t kind, uint16_t ax) {
    uint8_t header[WIRE_REPLY_HEADER];
    uint8_t count = 0;
    uint32_t body = 0;
    for (int i = 0; i < call->pieceCount; ++i) {
        if (!(call->pieces[i].flags & WIRE_OUT)) continue;
        count++;
        body += 6 + call->pieces[i].length;
    }
    SendHeader(header, kind, count, ax, body);
    if (!SendAll(p, header, sizeof header)) return false;
    for (int i = 0; i < call->pieceCount; ++i) {
        const LocalPiece& piece = call->pieces[i];
        if (!(piece.flags & WIRE_OUT)) continue;
        uint8_t head[6];
        WirePut32(head, piece.far);
        WirePut16(head + 4, piece.length);
        if (!SendAll(p, head, sizeof head) || !SendAll(p, call->memory + piece.start, piece.length))
            return false;
    }
    return true;
}

// A malformed call: nothing is called; byte 1 names the kind of call refused.
bool SendRefused(LocalProgram& p, uint8_t callKind) {
    uint8_t header[WIRE_REPLY_HEADER];
    SendHeader(header, WIRE_REFUSED, callKind, 0, 0);
    return SendAll(p, header, sizeof header);
}

// A header is complete: where its body goes. False when the program broke the protocol (a second
// call while one waits, a header that cannot be read: the stream has no boundary any more).
bool StartMessage(LocalProgram& p) {
    uint8_t kind = p.header[0];
    LocalCall* call = nullptr;
    if (kind == WIRE_CALL && !p.mainWaiting && !p.mainServing) call = &p.main;
    if (kind == WIRE_NESTED_CALL && !p.nestedWaiting && !p.nestedServing) call = &p.nested;
    if (kind == WIRE_HANDLER_DONE) {
        // It carries nothing. (This may run on the server task's stack, which has no room for a
        // call record.)
        if (p.header[1] != 0 || WireGet32(p.header + 20) != 0) return false;
        p.handlerDone = true;
        p.heardMs = HostMs();
        ResetReceive(p);
        return true;
    }
    if (call == nullptr || !LocalDecodeHeader(p.header, call)) {
        SendRefused(p, kind);
        return false;
    }
    p.receiving = call;
    p.bodyHave = 0;
    p.headerHave = WIRE_CALL_HEADER;
    return true;
}

// The body is complete: the call waits, or is refused.
bool FinishMessage(LocalProgram& p) {
    LocalCall* call = p.receiving;
    ResetReceive(p);
    p.heardMs = HostMs();
    if (!LocalDecodeBody(call)) return SendRefused(p, call->kind);
    if (call == &p.main) p.mainWaiting = true;
    if (call == &p.nested) p.nestedWaiting = true;
    return true;
}

// Reads what the program sent, without waiting. False when the program is gone (dropped here).
bool Receive(LocalProgram& p) {
    for (;;) {
        uint8_t* into;
        size_t want;
        if (p.receiving == nullptr) {
            into = p.header + p.headerHave;
            want = WIRE_CALL_HEADER - p.headerHave;
        } else {
            into = p.receiving->memory + p.bodyHave;
            want = p.receiving->bodyLength - p.bodyHave;
        }
        ssize_t got = want == 0 ? 0 : recv(p.fd, into, want, MSG_DONTWAIT);
        if (want > 0 && got < 0 && errno == EINTR) continue;
        if (want > 0 && got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (want > 0 && got <= 0) {
            Drop(p);
            return false;
        }
        bool ok = true;
        if (p.receiving == nullptr) {
            p.headerHave += static_cast<uint32_t>(got);
            if (p.headerHave == WIRE_CALL_HEADER) ok = StartMessage(p);
        } else {
            p.bodyHave += static_cast<uint32_t>(got);
        }
        if (ok && p.receiving != nullptr && p.bodyHave == p.receiving->bodyLength)
            ok = FinishMessage(p);
        if (!ok) {
            Drop(p);
            return false;
        }
    }
}

// The call INT 2Fh serves, as CallerText and CallerMemory see it; a call served inside another
// (a handler's, while the server waits for it) puts the outer one back when it is done.
struct CurrentCall {
    LocalCall* call;
    uint16_t program;
    LocalProgram* slot;
};

CurrentCall MakeCurrent(LocalProgram& p, LocalCall* call) {
    CurrentCall outer = {g_local.current, g_local.currentProgram, g_local.currentSlot};
    g_local.current = call;
    g_local.currentProgram = ProgramId(p);
    g_local.currentSlot = &p;
    return outer;
}

void Restore(const CurrentCall& outer) {
    g_local.current = outer.call;
    g_local.currentProgram = outer.program;
    g_local.currentSlot = outer.slot;
}

// Raises INT 2Fh for a waiting call and answers it. The call stays readable for the handler until
// it returns, also when the program goes meanwhile (the slot is not reused while busy), and until
// its deferred answer is given.
void Serve(LocalProgram& p, LocalCall* call, uint8_t replyKind) {
    bool& waiting = call == &p.main ? p.mainWaiting : p.nestedWaiting;
    bool& serving = call == &p.main ? p.mainServing : p.nestedServing;
    waiting = false;
    serving = true;
    RegisterRecord regs = call->regs;
    if (replyKind != WIRE_NESTED_REPLY || regs.bx <= NESTED_FUNCTION_LAST) {
        CurrentCall outer = MakeCurrent(p, call);
        p.busy++;
        CallInterrupt(MULTIPLEX_VECTOR, &regs);
        p.busy--;
        Restore(outer);
    }
    // A deferred answer goes later (FinishDeferred); the call's memory stays as it is till then.
    if (call == &p.main && p.deferredFinish != nullptr) return;
    serving = false;
    if (p.fd >= 0 && !SendReply(p, call, replyKind, regs.ax)) Drop(p);
}

// A deferred call whose work is done: answered with what `finish` gives (if its program is still
// there), and its memory given up.
void FinishDeferred(LocalProgram& p) {
    if (p.deferredFinish == nullptr || *p.deferredFlag == 0) return;
    uint16_t (*finish)() = p.deferredFinish;
    p.deferredFinish = nullptr;
    p.deferredFlag = nullptr;
    CurrentCall outer = MakeCurrent(p, &p.main);
    p.busy++;
    uint16_t ax = finish();
    p.busy--;
    Restore(outer);
    p.mainServing = false;
    if (p.fd >= 0 && !SendReply(p, &p.main, WIRE_REPLY, ax)) Drop(p);
}

void FinishAllDeferred() {
    for (LocalProgram& p : g_local.programs) FinishDeferred(p);
}

bool AnyDeferred() {
    for (const LocalProgram& p : g_local.programs)
        if (p.deferredFinish != nullptr) return true;
    return false;
}

// While a deferred call waits: INT 8 for a tick that began, as the call's own wait would raise it,
// and the call answered should that tick's slices have done its work; on a test clock that
// advances at every wait, the wait for the next tick is that tick.
void KeepTicksComing() {
    if (!AnyDeferred()) return;
    MachineRaiseTick();
    FinishAllDeferred();
    if (AnyDeferred() && ClockAutoAdvance()) ClockAdvanceTicks(1);
}

// The reason a connection ends without being read further, for the stub; a new socket has room
// for it, so it goes at once or not at all.
void SendClosed(int fd, uint8_t why) {
    uint8_t header[WIRE_REPLY_HEADER];
    SendHeader(header, WIRE_CLOSED, why, 0, 0);
    ssize_t sent;
    do {
        sent = send(fd, header, sizeof header, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
}

// A place for a program that connects: a free one, else that of the program silent longest, when
// it has been silent LOCAL_IDLE_MS or more and nothing of it is being served (it is told, and
// dropped); null when every place is held by a program that spoke lately or is being served.
LocalProgram* PlaceFor(uint64_t now) {
    LocalProgram* quietest = nullptr;
    for (LocalProgram& p : g_local.programs) {
        if (p.fd < 0 && p.busy == 0 && p.deferredFinish == nullptr) return &p;
        if (p.fd < 0) continue;
        bool serving = p.busy > 0 || p.mainWaiting || p.nestedWaiting || p.mainServing || p.nestedServing;
        if (!serving && (quietest == nullptr || p.heardMs < quietest->heardMs)) quietest = &p;
    }
    uint64_t limit = g_local.idleLimitMs > 0 ? static_cast<uint64_t>(g_local.idleLimitMs) : LOCAL_IDLE_MS;
    if (quietest == nullptr || now - quietest->heardMs < limit) return nullptr;
    SendClosed(quietest->fd, WIRE_IDLE);
    Drop(*quietest);
    return quietest;
}

void Accept() {
    for (;;) {
        int fd = accept4(g_local.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        // Another user's process, or no room: the connection ends at once, and the program's stub
        // is told which.
        if (!PeerAllowed(fd)) {
            SendClosed(fd, WIRE_NOT_ALLOWED);
            close(fd);
            continue;
        }
        uint64_t now = HostMs();
        LocalProgram* slot = PlaceFor(now);
        if (slot == nullptr) {
            SendClosed(fd, WIRE_FULL);
            close(fd);
            continue;
        }
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(slot - g_local.programs);
        if (epoll_ctl(g_local.epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close(fd);
            continue;
        }
        slot->fd = fd;
        ResetReceive(*slot);
        slot->mainWaiting = false;
        slot->nestedWaiting = false;
        slot->mainServing = false;
        slot->nestedServing = false;
        slot->handlerDone = false;
        slot->heardMs = now;
    }
}

}  // namespace

bool LocalCallsStart() {
    EnsureReady();
    if (g_local.listenFd >= 0) return true;
    char dir[sizeof g_local.path];
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (!DosRunDir(dir, sizeof dir)) return false;
    int n = snprintf(addr.sun_path, sizeof addr.sun_path, "%s/int2f", dir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof addr.sun_path || DosResidentCopy() != 0) return false;
    unlink(addr.sun_path);   // what a server that ended left behind
    // The socket is bound under a name of its own and renamed into place once it listens, so that
    // a program that finds the socket's name can connect at once. The name is shorter than the
    // final one, so it fits wherever that fits.
    sockaddr_un partial = addr;
    if (snprintf(partial.sun_path, sizeof partial.sun_path, "%s/.i2f", dir) >= n) return false;
    unlink(partial.sun_path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u32 = LISTENER_TAG;
    if (ep < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&partial), sizeof partial) != 0 ||
        listen(fd, LOCAL_PROGRAMS) != 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0 ||
        rename(partial.sun_path, addr.sun_path) != 0) {
        close(fd);
        if (ep >= 0) close(ep);
        unlink(partial.sun_path);
        return false;
    }
    g_local.listenFd = fd;
    g_local.epollFd = ep;
    memcpy(g_local.path, addr.sun_path, sizeof g_local.path);
    // A resident server ends at exit(): its socket goes with it.
    static bool stopAtExit = false;
    if (!stopAtExit) stopAtExit = atexit(LocalCallsStop) == 0;
    return true;
}

void LocalCallsServe() {
    EnsureReady();
    // A call whose work is done is answered before any other call is taken, so that a call asking
    // for the same work just after it finds that work no longer pending.
    FinishAllDeferred();
    if (g_local.listenFd < 0) {
        KeepTicksComing();
        return;
    }
    // Nothing came for the programs' sockets when the wait just before saw their set quiet.
    epoll_event events[LOCAL_PROGRAMS + 1];
    int n = HaltMayBeReady(g_local.epollFd) ? epoll_wait(g_local.epollFd, events, LOCAL_PROGRAMS + 1, 0) : 0;
    for (int i = 0; i < n; ++i) {
        uint32_t tag = events[i].data.u32;
        if (tag == LISTENER_TAG) {
            Accept();
        } else if (tag < static_cast<uint32_t>(LOCAL_PROGRAMS) && g_local.programs[tag].fd >= 0) {
            Receive(g_local.programs[tag]);
        }
    }
    // Calls in program order. A handler that returned only after its wait ended may still call.
    for (LocalProgram& p : g_local.programs) {
        if (p.fd >= 0 && p.mainWaiting && p.busy == 0) Serve(p, &p.main, WIRE_REPLY);
        if (p.fd >= 0 && p.nestedWaiting && p.busy == 0) Serve(p, &p.nested, WIRE_NESTED_REPLY);
    }
    KeepTicksComing();
}

int LocalCallsWatchFd() {
    EnsureReady();
    return g_local.listenFd >= 0 ? g_local.epollFd : -1;
}

void LocalCallsStop() {
    EnsureReady();
    for (LocalProgram& p : g_local.programs) Drop(p);
    if (g_local.listenFd >= 0) {
        close(g_local.listenFd);
        close(g_local.epollFd);
        unlink(g_local.path);
    }
    g_local.listenFd = -1;
    g_local.epollFd = -1;
    g_local.path[0] = '\0';
}

const char* CallerText(uint32_t far) {
    return g_local.current ? LocalCallText(g_local.current, far) : nullptr;
}

uint8_t* CallerMemory(uint32_t far, uint32_t length, bool writable) {
    return g_local.current ? LocalCallMemory(g_local.current, far, length, writable) : nullptr;
}

uint16_t CallerProgram() { return g_local.current ? g_local.currentProgram : 0; }

bool CallerDefer(const volatile uint16_t* flag, uint16_t (*finish)()) {
    LocalProgram* p = g_local.currentSlot;
    if (flag == nullptr || finish == nullptr || p == nullptr || g_local.current != &p->main ||
        p->deferredFinish != nullptr)
        return false;
    p->deferredFlag = flag;
    p->deferredFinish = finish;
    return true;
}

bool LocalCallHandler(uint16_t program, uint32_t entry, const char* query) {
    EnsureReady();
    if (program < 1 || program > LOCAL_PROGRAMS || query == nullptr) return false;
    LocalProgram& p = g_local.programs[program - 1];
    if (p.fd < 0) return false;
    // The query as the handler will see it: its bytes up to the NUL, cut to what a call may carry.
    size_t length = strnlen(query, WIRE_CALL_MEMORY - 5);
    uint8_t header[WIRE_REPLY_HEADER];
    uint8_t head[4];
    const uint8_t nul = 0;
    SendHeader(header, WIRE_HANDLER, 0, 0, static_cast<uint32_t>(4 + length + 1));
    WirePut32(head, entry);
    p.handlerDone = false;
    if (!SendAll(p, header, sizeof header) || !SendAll(p, head, sizeof head) ||
        !SendAll(p, reinterpret_cast<const uint8_t*>(query), length) || !SendAll(p, &nul, 1)) {
        Drop(p);
        return false;
    }
    uint64_t deadline = HostMs() + LOCAL_HANDLER_MS;
    p.busy++;
    while (p.fd >= 0 && !p.handlerDone) {
        if (p.nestedWaiting) {
            Serve(p, &p.nested, WIRE_NESTED_REPLY);
            continue;
        }
        uint64_t now = HostMs();
        if (now >= deadline) break;
        pollfd pfd = {p.fd, POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(deadline - now));
        Receive(p);
    }
    p.busy--;
    bool done = p.fd >= 0 && p.handlerDone;
    p.handlerDone = false;
    return done;
}

void WaitWithInterruptsEnabled(const volatile uint16_t* flag) {
    while (*flag == 0) {
        MachineRaiseTick();
        if (*flag != 0) break;
        StackFlushAll();
        if (ClockAutoAdvance())
            ClockAdvanceTicks(1);
        else
            poll(nullptr, 0, ClockMsToNextTick());
    }
}

void LocalCallsSetEndHandler(void (*ended)(uint16_t program)) { g_local.ended = ended; }

void LocalCallsSetPeerReaderForTest(bool (*reader)(int fd, unsigned* uid)) {
    g_local.peerReader = reader;
}

void LocalCallsSetIdleLimitForTest(int ms) { g_local.idleLimitMs = ms; }

uint16_t LocalCallsRaiseForTest(LocalCall* call, uint16_t program) {
    RegisterRecord regs = call->regs;
    CurrentCall outer = {g_local.current, g_local.currentProgram, g_local.currentSlot};
    g_local.current = call;
    g_local.currentProgram = program;
    g_local.currentSlot = nullptr;   // nothing here could answer later: the handler waits itself
    CallInterrupt(MULTIPLEX_VECTOR, &regs);
    Restore(outer);
    return regs.ax;
}

int LocalProgramsConnected() {
    EnsureReady();
    int n = 0;
    for (const LocalProgram& p : g_local.programs) n += p.fd >= 0 ? 1 : 0;
    return n;
}

const char* LocalCallsSocketPath() {
    EnsureReady();
    return g_local.path;
}
