// The CVP methods as datagrams: up to eight requests per input, each dispatched as the server
// pass dispatches a datagram it received.
//
// The requests of one input are separated by the line "~~~" (LF "~~~" LF), so that a create, a
// set, a watch and its acknowledgement can follow one another over one state. Each input starts
// from the same state: a 1024-byte store with a few variables (guard bytes behind it), empty watch
// tables, no CGI and no access entry. Every datagram comes from 127.0.0.1 port 40000 and is
// answered on an invalid socket, so a reply is built in the buffer but goes nowhere: the target
// stays fast and needs no network. A GET by datagram reaches the file server over C:\WEBFILES.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_platform.h"
#include "net/socket.h"
#include "platform/irq/interrupts.h"
#include "server/main/server_pass.h"
#include "server/core/settings.h"
#include "server/vars/var_store.h"
#include "server/cvp/watch.h"
#include "server/http/access_control.h"
#include "server/http/cgi_registry.h"

namespace {

constexpr uint16_t STORE_SIZE = 1024;
constexpr size_t STORE_GUARD = 16;
constexpr char GUARD_BYTE = 0x5A;
constexpr int MAX_DATAGRAMS = 8;
constexpr const char SEPARATOR[] = "\n~~~\n";
constexpr uint16_t PEER_PORT = 40000;

char StoreBytes[STORE_SIZE + STORE_GUARD];

void ResetState() {
    memset(StoreBytes, GUARD_BYTE, sizeof StoreBytes);
    StoreSetBuffer(StoreBytes, STORE_SIZE);
    WatchReset();
    CgiReset();
    AccessReset();
    StoreCreate("LAMP", "ON");
    StoreCreate("TAB", "a\tb\x80");
    StoreCreate("V127", std::string(127, 'v').c_str());
    StoreCreate(std::string(32, 'N').c_str(), "32");
}

// A datagram as the server pass receives one.
HttpRequest* Datagram(const uint8_t* bytes, size_t n) {
    if (n > IO_BUFFER_SIZE) n = IO_BUFFER_SIZE;
    memcpy(IoBuffer, bytes, n);
    IoBuffer[n] = '\0';
    StartRequest(&Request, RequestSource{-1, 1, inet_addr("127.0.0.1"), SockHtons(PEER_PORT)},
                 static_cast<uint16_t>(n));
    return &Request;
}

bool KnownCode(long code) {
    static const long CODES[] = {CVP_OK,          CVP_NOT_FOUND,   CVP_NO_ROOM,         CVP_TOO_LONG,
                                 CVP_EXISTS,      CVP_BAD_NAME,    CVP_NAME_TOO_LONG,   CVP_BUSY,
                                 CVP_BAD_REQUEST, CVP_BAD_VERSION, CVP_NO_CHANNEL_ROOM, CVP_NO_WATCH};
    for (long c : CODES)
        if (c == code) return true;
    return false;
}

// A CVP reply by datagram: CR LF, a known result code, CR LF, an optional "val=" line, CR LF.
void CheckCvpReply(const HttpRequest* req) {
    FUZZ_CHECK(req->length >= 6 && req->length <= IO_BUFFER_SIZE);
    const char* reply = req->buffer;
    FUZZ_CHECK(reply[req->length] == '\0');
    FUZZ_CHECK(strncmp(reply, "\r\n", 2) == 0);
    char* end = nullptr;
    long code = strtol(reply + 2, &end, 10);
    FUZZ_CHECK(end != reply + 2 && KnownCode(code));
    FUZZ_CHECK(strncmp(end, "\r\n", 2) == 0);
    const char* rest = end + 2;
    FUZZ_CHECK(strcmp(rest, "\r\n") == 0 || strncmp(rest, "val=", 4) == 0);
    FUZZ_CHECK(strcmp(reply + req->length - 2, "\r\n") == 0);
    // A ping that could be read names the server's version whatever it was sent.
    if (req->method == METHOD_CVPPING && code != CVP_BAD_REQUEST)
        FUZZ_CHECK(strcmp(rest, "val=CVP/2.12\r\n\r\n") == 0);
}

// A request line that was understood is answered (CVPACK excepted); one that was not is not.
void CheckReply(const HttpRequest* req) {
    if (req->path == nullptr) return;
    switch (req->method) {
        case METHOD_CVPCREATE:
        case METHOD_CVPDELETE:
        case METHOD_CVPPING:
        case METHOD_CVPGET:
        case METHOD_CVPSET:
        case METHOD_CVPLIST:
        case METHOD_CVPWATCH:
        case METHOD_CVPEND:
            CheckCvpReply(req);
            break;
        case METHOD_SUBCH:
            // The subscription header, or the CVP reply that refuses a channel.
            if (req->buffer[0] == '\r')
                CheckCvpReply(req);
            else
                FUZZ_CHECK(strncmp(req->buffer, "HTTP/1.1 200 OK\r\n", 17) == 0 && req->handedOff == 1);
            break;
        default:
            FUZZ_CHECK(req->length <= IO_BUFFER_SIZE);
            break;
    }
}

// The store's buffer: packed "name=value" entries up to an empty one, inside the buffer, with
// the guard bytes behind it untouched. Every watch belongs to an open channel and names a
// variable that exists; at most four channels are stream channels.
void CheckTables() {
    for (size_t i = STORE_SIZE; i < sizeof StoreBytes; i++) FUZZ_CHECK(StoreBytes[i] == GUARD_BYTE);
    const char* p = StoreBytes;
    for (;;) {
        size_t left = static_cast<size_t>(StoreBytes + STORE_SIZE - p);
        FUZZ_CHECK(left > 0);
        size_t n = strnlen(p, left);
        FUZZ_CHECK(n < left);
        if (n == 0) break;
        const char* equals = static_cast<const char*>(memchr(p, '=', n));
        FUZZ_CHECK(equals != nullptr);
        size_t nameLength = static_cast<size_t>(equals - p);
        FUZZ_CHECK(nameLength <= static_cast<size_t>(VAR_NAME_MAX));
        FUZZ_CHECK(memchr(p, ' ', nameLength) == nullptr);
        p += n + 1;
    }
    int streams = 0;
    for (const WatchConn& c : WatchConnTable)
        if (c.inUse && !c.viaUdp) streams++;
    FUZZ_CHECK(streams <= MAX_TCP_WATCH_CONNS);
    for (const WatchEntry& e : WatchEntryTable) {
        if (!e.inUse) continue;
        FUZZ_CHECK(e.conn < MAX_WATCH_CONNS && WatchConnTable[e.conn].inUse);
        FUZZ_CHECK(memchr(e.name, '\0', sizeof e.name) != nullptr);
        char value[STORE_SIZE];
        FUZZ_CHECK(StoreGet(e.name, value, sizeof value) == CVP_OK);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzPlatformStart();
    ResetSettings();   // the web root C:\WEBFILES
    const char page[] = "<p><!--#echo var=\"LAMP\" --></p>";
    FuzzWriteFile("WEBFILES/INDEX.HTM", page, sizeof page - 1);
    FuzzWriteFile("WEBFILES/A.TXT", "a", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ResetState();
    const uint8_t* end = data + size;
    const uint8_t* next = data;
    for (int i = 0; i < MAX_DATAGRAMS && next <= end; i++) {
        const void* found = memmem(next, static_cast<size_t>(end - next), SEPARATOR, sizeof SEPARATOR - 1);
        const uint8_t* stop = found ? static_cast<const uint8_t*>(found) : end;
        HttpRequest* req = Datagram(next, static_cast<size_t>(stop - next));
        DispatchRequest(req);
        CheckReply(req);
        CheckTables();
        if (!found) break;
        next = stop + sizeof SEPARATOR - 1;
    }
    FUZZ_CHECK(InterruptsEnabled());   // no store operation left them masked
    return 0;
}
