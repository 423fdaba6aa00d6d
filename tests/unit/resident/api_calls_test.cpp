// The local program interface end to end: the client library in this thread, the resident
// server's INT 2Fh behind the Unix socket on the server thread.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "platform/local/program_end_stub.h"
#include "platform/irq/interrupts.h"
#include "platform/local/server_end_transport.h"
#include "platform/local/wire_format.h"
#include "protocol/protocol.h"
#include "server/vars/var_store.h"
#include "server/cvp/watch.h"
#include "server/http/cgi_registry.h"
#include "server/mail/mail.h"
#include "server/mail/mail_work.h"
#include "server/resident/api.h"
#include "tests/support/loopback_client.h"
#include "tests/unit/resident/api_server_fixture.h"

namespace {

// A raw INT 2Fh of the program: AX as it came back.
uint16_t RawCall(uint16_t ax, uint16_t bx) {
    RegisterRecord regs = {};
    regs.ax = ax;
    regs.bx = bx;
    Int2fCall(&regs);
    return regs.ax;
}

class Api : public ApiServerTest {};

TEST_F(Api, VariablesAreCreatedSetReadAndDeleted) {
    EXPECT_EQ(ClientCreate("temp", "21"), CVP_OK);
    EXPECT_STREQ(ClientRead("temp"), "21");
    EXPECT_EQ(ClientReadNumber("temp"), 21);
    EXPECT_EQ(ClientSetNumber("temp", -40), CVP_OK);
    EXPECT_EQ(ClientReadNumber("temp"), -40);
    EXPECT_EQ(ClientSetOnOff("temp", true), CVP_OK);
    EXPECT_TRUE(ClientIsOn("temp"));
    EXPECT_EQ(ClientSet(0, "temp", "on"), CVP_OK);
    EXPECT_FALSE(ClientIsOn("temp"));   // case counts
    EXPECT_EQ(ClientDelete("temp"), CVP_OK);
    EXPECT_STREQ(ClientRead("temp"), "");
    EXPECT_EQ(ClientReadNumber("temp"), 0);
    EXPECT_FALSE(ClientIsOn("temp"));

    const std::string value126(126, 'v');
    const std::string name33(33, 'n');
    ASSERT_EQ(ClientCreate("v", ""), CVP_OK);
    int16_t remote = ClientOpen("10.0.0.9:0", 0);   // port 0: a system no datagram can reach
    ASSERT_EQ(remote, 1);
    char buffer[200];
    struct Row {
        int16_t result;
        int16_t expected;
        const char* why;
    };
    const Row rows[] = {
        {ClientCreate("v", "x"), CVP_EXISTS, "the name exists"},
        {ClientCreate("a b", "x"), CVP_BAD_NAME, "a name with a space"},
        {ClientCreate(name33.c_str(), "x"), CVP_NAME_TOO_LONG, "33 characters"},
        {ClientDelete("none"), CVP_NOT_FOUND, "nothing to delete"},
        {ClientSet(0, "none", "x"), CVP_NOT_FOUND, "nothing to set"},
        {ClientGet(0, "none", buffer, sizeof buffer), CVP_NOT_FOUND, "nothing to get"},
        {ClientGet(0, "v", buffer, 1), CVP_TOO_LONG, "size 1 holds not even an empty value"},
        {ClientGet(0, "v", buffer, 0), CVP_TOO_LONG, "size 0 brings no memory along"},
        {ClientGet(0, "v", buffer, 2), CVP_OK, "size 2 holds the empty value"},
        {ClientSet(0, "v", value126.c_str()), CVP_OK, "126 characters pass"},
        {ClientSet(0, "v", (value126 + "v").c_str()), CVP_TOO_LONG, "127 are refused in the library"},
        {ClientSet(remote, "v", "x"), CVP_REMOTE_HOST, "another system that cannot be reached"},
        {ClientGet(remote, "v", buffer, sizeof buffer), CVP_REMOTE_HOST, "likewise for a read"},
        {ClientSet(5, "v", "x"), CVP_BAD_HANDLE, "a handle never opened"},
    };
    for (const Row& r : rows) EXPECT_EQ(r.result, r.expected) << r.why;
    EXPECT_STREQ(ClientRead("v"), value126.c_str());   // the remote set did not reach the store

    // A read that does not fit leaves the buffer as it was.
    strcpy(buffer, "kept");
    EXPECT_EQ(ClientGet(0, "v", buffer, 127), CVP_TOO_LONG);
    EXPECT_STREQ(buffer, "kept");
    EXPECT_EQ(ClientGet(0, "v", buffer, 128), CVP_OK);
    EXPECT_EQ(strlen(buffer), 126u);
    EXPECT_EQ(ClientClose(remote), CVP_OK);
    EXPECT_EQ(ClientDelete("v"), CVP_OK);
}

TEST_F(Api, NumbersWithoutAFunctionComeBackUnchanged) {
    for (uint16_t bx : {4, 9, 14, 19, 21, 0xFFFF})
        EXPECT_EQ(RawCall(API_SIGNATURE, bx), API_SIGNATURE) << bx;
    // Another multiplex number reaches the handler that was there before (which answers nothing).
    EXPECT_EQ(RawCall(0x1600, 0), 0x1600);
    // A block the program did not hand over: no call is made.
    EXPECT_EQ(ClientCall(API_VAR_CREATE, nullptr), CVP_BAD_POINTER);
}

TEST_F(Api, ASecondMailWhilePendingIsRefusedInItsBlock) {
    MailBlock first = {};
    OnServer([&] { MailRequest.block = &first; });
    static const char to[] = "a@b";
    static const char body[] = "text";
    MailBlock block = {};
    block.recipient = FarText(to);
    block.body = FarText(body);
    block.result = 7;
    EXPECT_EQ(ClientCall(API_SEND_MAIL, &block), -1);
    EXPECT_EQ(block.result, -1);
    OnServer([&] { EXPECT_EQ(MailRequest.block, &first); MailRequest.block = nullptr; });
}

// Memory for texts in places of their own: PLACES places, each more than a window away from the
// next, so that no two share a window and every place needs one of its own. Left untouched but
// where a text is put.
constexpr size_t SPACING = 0x10000 + 0x40;
constexpr int PLACES = 4 * FAR_WINDOWS;

struct Places {
    std::unique_ptr<char[]> memory{new char[SPACING * PLACES + 0x10000]};
    // Place i, `skew` bytes in.
    char* At(int i, size_t skew = 0) { return memory.get() + SPACING * static_cast<size_t>(i % PLACES) + skew; }
    // The first 64 KiB boundary of the memory.
    char* Boundary() {
        uintptr_t at = reinterpret_cast<uintptr_t>(memory.get());
        return memory.get() + (0x10000 - (at & 0xFFFF));
    }
};

char* Put(char* at, const std::string& text) {
    memcpy(at, text.c_str(), text.size() + 1);
    return at;
}

TEST_F(Api, AnyNumberOfCallsWithTextsInFreshMemoryAreAnswered) {
    ASSERT_EQ(ClientCreate("fresh", "start"), CVP_OK);
    Places places;
    // 100,000 calls, each with its name, value and buffer in a place no window holds yet (the
    // places come round again only after every window has been taken over several times).
    int failures = 0;
    std::string first;
    for (int i = 0; i < 50000; i++) {
        const std::string value = std::to_string(i);
        char* name = Put(places.At(3 * i, i % 16), "fresh");
        char* text = Put(places.At(3 * i + 1, i % 7), value);
        int16_t set = ClientSet(0, name, text);
        char* buffer = places.At(3 * i + 2, i % 5);
        int16_t got = ClientGet(0, Put(places.At(3 * i + 3, 9), "fresh"), buffer, CLIENT_READ_SIZE);
        if (set == CVP_OK && got == CVP_OK && value == buffer) continue;
        if (failures++ == 0)
            first = "call " + std::to_string(2 * i) + ": set " + std::to_string(set) + ", get " + std::to_string(got);
    }
    EXPECT_EQ(failures, 0) << first;
    EXPECT_STREQ(ClientRead("fresh"), "49999");
    EXPECT_EQ(ClientDelete("fresh"), CVP_OK);
}

TEST_F(Api, TextsAndBuffersAcrossTheEndOfAnOpenWindowAreReadWhole) {
    ASSERT_EQ(ClientCreate("crossing", "0"), CVP_OK);
    Places places;
    char* end = places.Boundary() + 0x10000;   // the end of the window opened at the boundary
    // Where the name (9 bytes with its NUL), the value and the read buffer (128 bytes) start,
    // counted back from that end; none overlaps another.
    struct Row {
        size_t name, value, buffer;
        const char* why;
    };
    const Row rows[] = {
        {3, 200, 400, "the name crosses the end"},
        {200, 1, 400, "the value crosses it with its NUL alone"},
        {200, 400, 64, "the buffer crosses it"},
        {9, 200, 400, "the name ends exactly at the end"},
    };
    std::string last;
    for (const Row& r : rows) {
        // A pointer just at the boundary opens the window, as a call with a text there would.
        ASSERT_NE(FarPointer(places.Boundary(), 1), 0u) << r.why;
        last = r.value > 1 ? r.why : "";
        char* name = Put(end - r.name, "crossing");
        EXPECT_EQ(ClientSet(0, name, Put(end - r.value, last)), CVP_OK) << r.why;
        char* buffer = end - r.buffer;
        EXPECT_EQ(ClientGet(0, Put(end - r.name, "crossing"), buffer, CLIENT_READ_SIZE), CVP_OK) << r.why;
        EXPECT_EQ(std::string(buffer), last) << r.why;
    }
    EXPECT_EQ(ClientDelete("crossing"), CVP_OK);
}

TEST_F(Api, APointerWhoseWindowWasTakenOverNamesNothing) {
    static char name[] = "stale";
    static char value[] = "1";
    static char host[] = "";
    ApiBlock block = {FarText(name), FarText(value), 0, FarText(host)};
    ASSERT_EQ(FarHost(block.name), name);
    // Windows opened in enough other places take every window over, the old one's too.
    Places places;
    for (int i = 0; i < PLACES; i++) ASSERT_NE(FarPointer(places.At(i), 1), 0u);
    EXPECT_EQ(FarHost(block.name), nullptr);
    // The call is not made from whatever memory the window holds now.
    EXPECT_EQ(ClientCall(API_VAR_CREATE, &block), CVP_BAD_POINTER);
    EXPECT_STREQ(ClientErrorText(CVP_BAD_POINTER), "Invalid pointer");
    EXPECT_EQ(ClientCreate(name, value), CVP_OK);   // pointers made anew
    EXPECT_EQ(ClientDelete(name), CVP_OK);
    // A text that no segment can hold is refused in the library.
    const std::string huge(0x10000, 'h');
    EXPECT_EQ(ClientCreate(huge.c_str(), "1"), CVP_TOO_LONG);
}

// In front of ApiHook on the server: every set is busy for a second after the first, counted.
int SetTries = 0;
std::chrono::steady_clock::time_point BusyUntil;
void BusyForASecond(RegisterRecord* regs) {
    if (regs->ax == API_SIGNATURE && regs->bx == API_VAR_SET) {
        auto now = std::chrono::steady_clock::now();
        if (SetTries++ == 0) BusyUntil = now + std::chrono::seconds(1);
        if (now < BusyUntil) {
            regs->ax = static_cast<uint16_t>(CVP_BUSY);
            return;
        }
    }
    ApiHook(regs);
}

TEST_F(Api, ABusySetIsTriedAgainATickLaterNotAtOnce) {
    ASSERT_EQ(ClientCreate("b", "0"), CVP_OK);
    OnServer([] {
        SetTries = 0;
        SetVector(MULTIPLEX_VECTOR, InterruptVector{BusyForASecond, nullptr, 0});
    });
    EXPECT_EQ(ClientSet(0, "b", "1"), CVP_OK);
    // A second of ticks is about 18 tries; one without pause makes thousands.
    OnServer([] {
        EXPECT_GE(SetTries, 3);
        EXPECT_LE(SetTries, 40);
        SetVector(MULTIPLEX_VECTOR, InterruptVector{ApiHook, nullptr, 0});
    });
    EXPECT_STREQ(ClientRead("b"), "1");
    EXPECT_EQ(ClientDelete("b"), CVP_OK);
}

// In front of ApiHook on the server: counts busy answers to sets, and after three of them
// delivers the change as the watch pass would.
int BusyAnswers = 0;
void DeliverAfterThreeBusy(RegisterRecord* regs) {
    uint16_t function = regs->bx;
    ApiHook(regs);
    if (function != API_VAR_SET || regs->ax != static_cast<uint16_t>(CVP_BUSY)) return;
    if (++BusyAnswers == 3) WatchEntryTable[0].changed = 0;
}

TEST_F(Api, ASetOfAWatchedVariableRetriesUntilTheWatcherHasTheChange) {
    ASSERT_EQ(ClientCreate("w", "0"), CVP_OK);
    OnServer([] {
        BusyAnswers = 0;
        // An undelivered change, of a datagram channel still awaiting the acknowledgement of an
        // earlier one (so the watch pass leaves it alone for the test's length).
        WatchConn& channel = WatchConnTable[0];
        channel = WatchConn{};
        channel.inUse = 1;
        channel.viaUdp = 1;
        channel.socket = -1;
        channel.retriesLeft = WATCH_RETRIES;
        channel.ackDeadline = (WatchClockMs() + 60000) | 1;
        WatchEntryTable[0] = WatchEntry{1, 1, 0, "w"};
        SetVector(MULTIPLEX_VECTOR, InterruptVector{DeliverAfterThreeBusy, nullptr, 0});
    });
    EXPECT_EQ(ClientSet(0, "w", "1"), CVP_OK);
    OnServer([] {
        EXPECT_EQ(BusyAnswers, 3);
        WatchReset();
    });
    EXPECT_STREQ(ClientRead("w"), "1");
    EXPECT_EQ(ClientDelete("w"), CVP_OK);
}

bool OtherUser(int, unsigned* uid) {
    *uid = static_cast<unsigned>(geteuid()) + 1;
    return true;
}

TEST_F(Api, AProcessOfAnotherUserIsRefused) {
    Int2fDisconnectForTest();
    OnServer([] { LocalCallsSetPeerReaderForTest(OtherUser); });
    EXPECT_EQ(ClientCreate("x", "1"), CVP_REFUSED);
    EXPECT_STREQ(ClientErrorText(CVP_REFUSED), "Connection refused");
    OnServer([] {
        EXPECT_EQ(LocalProgramsConnected(), 0);
        LocalCallsSetPeerReaderForTest(nullptr);
    });
    EXPECT_EQ(ClientCreate("x", "1"), CVP_OK);   // the next call connects again
    EXPECT_EQ(ClientDelete("x"), CVP_OK);
}

TEST_F(Api, WithoutAListenerEveryCallIsNotInstalled) {
    Int2fDisconnectForTest();
    OnServer([] { LocalCallsStop(); });
    char buffer[8];
    EXPECT_EQ(ClientCreate("x", "1"), CVP_NOT_INSTALLED);
    EXPECT_EQ(ClientSet(0, "x", "1"), CVP_NOT_INSTALLED);
    EXPECT_EQ(ClientGet(0, "x", buffer, sizeof buffer), CVP_NOT_INSTALLED);
    EXPECT_EQ(ClientDelete("x"), CVP_NOT_INSTALLED);
    EXPECT_EQ(ClientCgiAttach("/cgi-bin/x"), API_SIGNATURE);
    EXPECT_EQ(RawCall(API_SIGNATURE, API_VAR_GET), API_SIGNATURE);
    OnServer([] { EXPECT_TRUE(LocalCallsStart()); });
}

// ---- CGI through a local program ------------------------------------------------------------

const char CGI[] = "/cgi-bin/t";
std::string HandlerQuery;
char ReplyPage[64];

// A handler that answers from inside the call, reading a variable on the way (functions 13 and 3
// served while the server waits for it).
void RepliesInside(const char* query) {
    HandlerQuery = query;
    char value[16] = "?";
    ClientGet(0, "greeting", value, sizeof value);
    snprintf(ReplyPage, sizeof ReplyPage, "<HTML>%s</HTML>", value);
    ClientCgiReplyBuffer(CGI, ReplyPage, static_cast<int16_t>(strlen(ReplyPage)));
}

std::string Reply200(const std::string& type, const std::string& body) {
    return "HTTP/1.0 200 OK\r\nServer: OzniWeb/2.1 (DOS)\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(Api, AHandlerOfAProgramGetsTheQueryAndItsReplyReachesTheBrowser) {
    ASSERT_EQ(ClientCreate("greeting", "hi"), CVP_OK);
    ASSERT_EQ(ClientCgiRegister(CGI, RepliesInside), 0);
    int browser = Browser("GET /cgi-bin/t?a%3D1&b HTTP/1.0\r\n\r\n");
    EXPECT_EQ(LoopbackReceiveUntilClose(browser), Reply200("text/html", "<HTML>hi</HTML>"));
    LoopbackClose(browser);
    EXPECT_EQ(HandlerQuery, "a=1 b");
    EXPECT_EQ(ClientCgiUnregister(CGI), 0);
    EXPECT_EQ(ClientDelete("greeting"), CVP_OK);

    // The library's own handler: the query waits for the poll, the reply comes from the main code.
    ASSERT_EQ(ClientCgiAttach(CGI), 0);
    EXPECT_EQ(ClientCgiPoll(), nullptr);
    browser = Browser("GET /cgi-bin/t?q=2 HTTP/1.0\r\n\r\n");
    const char* query = nullptr;
    for (int i = 0; i < 500 && query == nullptr; i++) {
        query = ClientCgiPoll();
        if (query == nullptr) usleep(10000);
    }
    ASSERT_NE(query, nullptr);
    EXPECT_STREQ(query, "q=2");
    EXPECT_EQ(ClientCgiPoll(), nullptr);   // polled once
    static const char bytes[] = "raw\0bytes";
    EXPECT_EQ(ClientCgiReplyBuffer(CGI, bytes, sizeof bytes - 1), 0);
    EXPECT_EQ(LoopbackReceiveUntilClose(browser),
              Reply200("application/octet-stream", std::string(bytes, sizeof bytes - 1)));
    LoopbackClose(browser);

    // The error page is built in the library and kept there until it is sent.
    browser = Browser("GET /cgi-bin/t?q=3 HTTP/1.0\r\n\r\n");
    for (int i = 0; i < 500 && ClientCgiPoll() == nullptr; i++) usleep(10000);
    EXPECT_EQ(ClientCgiReplyError(CGI, "out of cans"), 0);
    EXPECT_EQ(LoopbackReceiveUntilClose(browser),
              Reply200("text/html", "<html><head><title>CGI ERROR</title></head><body><h2>"
                                    "/cgi-bin/t: out of cans</h2></body></html>"));
    LoopbackClose(browser);
    EXPECT_EQ(ClientCgiUnregister(CGI), 0);
}

TEST_F(Api, AProgramThatEndsLosesItsSlotsAndItsWaitingRequest) {
    ASSERT_EQ(ClientCgiAttach(CGI), 0);
    ASSERT_EQ(ClientCgiAttach("/cgi-bin/u"), 0);
    int browser = Browser("GET /cgi-bin/t?x HTTP/1.0\r\n\r\n");
    for (int i = 0; i < 500 && ClientCgiPoll() == nullptr; i++) usleep(10000);
    Int2fDisconnectForTest();
    EXPECT_TRUE(EventuallyOnServer([] { return CgiSlotsInUse() == 0; }));
    bool closed = false;
    EXPECT_EQ(LoopbackReceiveUntilClose(browser, LOOPBACK_WAIT_MS, &closed), "");
    EXPECT_TRUE(closed);
    LoopbackClose(browser);
}

// A handler that outlasts the server's wait for it, then calls the server; meanwhile the server
// may have called the program's other handler, which runs once this one has returned.
char SlowPage[] = "<HTML>slow</HTML>";
char QuickPage[] = "<HTML>quick</HTML>";
void Slow(const char*) {
    usleep((LOCAL_HANDLER_MS + 500) * 1000);
    ClientCgiReplyBuffer("/cgi-bin/slow", SlowPage, sizeof SlowPage - 1);
}
void Quick(const char*) { ClientCgiReplyBuffer("/cgi-bin/quick", QuickPage, sizeof QuickPage - 1); }

TEST_F(Api, AHandlerCalledWhileAnotherStillRunsRunsAfterIt) {
    ASSERT_EQ(ClientCgiRegister("/cgi-bin/slow", Slow), 0);
    ASSERT_EQ(ClientCgiRegister("/cgi-bin/quick", Quick), 0);
    int slow = Browser("GET /cgi-bin/slow?1 HTTP/1.0\r\n\r\n");
    usleep(100000);
    int quick = Browser("GET /cgi-bin/quick?2 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(LoopbackReceiveUntilClose(slow), Reply200("text/html", SlowPage));
    EXPECT_EQ(LoopbackReceiveUntilClose(quick), Reply200("text/html", QuickPage));
    LoopbackClose(slow);
    LoopbackClose(quick);
    EXPECT_EQ(ClientCgiUnregister("/cgi-bin/slow"), 0);
    EXPECT_EQ(ClientCgiUnregister("/cgi-bin/quick"), 0);
}

// ---- A program that speaks the wire format itself ---------------------------------------------

// A call message: header and body.
std::string CallMessage(uint8_t kind, uint16_t ax, uint16_t bx, uint32_t dxcx, uint32_t esdi,
                        const std::string& pieces, uint8_t count) {
    uint8_t header[WIRE_CALL_HEADER] = {};
    header[0] = kind;
    header[1] = count;
    const uint16_t words[9] = {ax, bx, FarOffset(dxcx), FarSegment(dxcx), 0, FarOffset(esdi), 0, 0, FarSegment(esdi)};
    for (int i = 0; i < 9; i++) WirePut16(header + 2 + 2 * i, words[i]);
    WirePut32(header + 20, static_cast<uint32_t>(pieces.size()));
    return std::string(reinterpret_cast<char*>(header), sizeof header) + pieces;
}

std::string Piece(uint32_t far, const std::string& bytes, uint8_t flags = WIRE_IN) {
    uint8_t head[WIRE_PIECE_HEADER];
    WirePut32(head, far);
    WirePut16(head + 4, static_cast<uint16_t>(bytes.size()));
    head[6] = flags;
    return std::string(reinterpret_cast<char*>(head), sizeof head) + ((flags & WIRE_IN) ? bytes : "");
}

// The next message from the server: its header (kind, count, AX) and body, or kind 0 when the
// connection ended.
struct Message {
    uint8_t kind = 0;
    uint8_t count = 0;
    uint16_t ax = 0;
    std::string body;
};
Message Next(int fd) {
    Message m;
    uint8_t header[WIRE_REPLY_HEADER];
    size_t have = 0;
    while (have < sizeof header) {
        int n = LoopbackReceive(fd, header + have, sizeof header - have);
        if (n <= 0) return m;
        have += static_cast<size_t>(n);
    }
    m.kind = header[0];
    m.count = header[1];
    m.ax = WireGet16(header + 2);
    uint32_t length = WireGet32(header + 4);
    while (m.body.size() < length) {
        char buf[4096];
        int n = LoopbackReceive(fd, buf, std::min<size_t>(sizeof buf, length - m.body.size()));
        if (n <= 0) break;
        m.body.append(buf, static_cast<size_t>(n));
    }
    return m;
}

constexpr uint32_t NAME_AT = 0x20000010;

TEST_F(Api, MalformedCallsAreRefusedAndNeverCalled) {
    int fd = RawProgram();
    ASSERT_GE(fd, 0);
    const std::string name = std::string(CGI) + '\0';
    struct Row {
        std::string pieces;
        uint8_t count;
        const char* why;
    };
    const Row rows[] = {
        {Piece(NAME_AT, name).substr(0, 9), 1, "the piece's bytes end early"},
        {Piece(NAME_AT, name) + "x", 1, "a byte beyond the pieces announced"},
        {Piece(NAME_AT, "", WIRE_IN), 1, "a piece of length 0"},
        {Piece(NAME_AT, name, 4), 1, "unknown flags"},
        {Piece(0x2000FFF0, std::string(32, 'a')), 1, "a piece past the end of its segment"},
        {Piece(NAME_AT, name) + Piece(0x30000000, std::string(0xFFFF, 0), WIRE_OUT) +
             Piece(0x30010000, std::string(0xFFFF, 0), WIRE_OUT),
         3, "room to fill beyond the call's memory"},
    };
    for (const Row& r : rows) {
        std::string m = CallMessage(WIRE_CALL, API_SIGNATURE, API_CGI_REGISTER, NAME_AT, 0xE0000000, r.pieces, r.count);
        ASSERT_TRUE(LoopbackSend(fd, m)) << r.why;
        Message reply = Next(fd);
        EXPECT_EQ(reply.kind, WIRE_REFUSED) << r.why;
        EXPECT_EQ(reply.count, WIRE_CALL) << r.why;
    }
    OnServer([] { EXPECT_EQ(CgiSlotsInUse(), 0); });
    // A name without its NUL, or a pointer to memory that was not sent: nothing done.
    for (const std::string& pieces : {Piece(NAME_AT, CGI), Piece(NAME_AT + 0x100, name)}) {
        ASSERT_TRUE(LoopbackSend(fd, CallMessage(WIRE_CALL, API_SIGNATURE, API_CGI_REGISTER, NAME_AT, 0xE0000000, pieces, 1)));
        Message reply = Next(fd);
        EXPECT_EQ(reply.kind, WIRE_REPLY);
        EXPECT_EQ(reply.ax, API_SIGNATURE);
    }
    // A header that cannot be read ends the connection: the stream has no boundary any more.
    ASSERT_TRUE(LoopbackSend(fd, CallMessage(9, API_SIGNATURE, 0, 0, 0, "", 0)));
    EXPECT_EQ(Next(fd).kind, WIRE_REFUSED);
    EXPECT_EQ(Next(fd).kind, 0);
    close(fd);
    EXPECT_EQ(ClientCreate("after", "1"), CVP_OK);   // the server serves on
    EXPECT_EQ(ClientDelete("after"), CVP_OK);
}

TEST_F(Api, AProgramThatDiesInsideItsHandlerLeavesTheServerServing) {
    int fd = RawProgram();
    ASSERT_GE(fd, 0);
    const std::string name = std::string(CGI) + '\0';
    ASSERT_TRUE(LoopbackSend(fd, CallMessage(WIRE_CALL, API_SIGNATURE, API_CGI_REGISTER, NAME_AT, 0xE0000000,
                                             Piece(NAME_AT, name), 1)));
    Message reply = Next(fd);
    ASSERT_EQ(reply.kind, WIRE_REPLY);
    ASSERT_EQ(reply.ax, 0);
    int browser = Browser("GET /cgi-bin/t?a=1 HTTP/1.0\r\n\r\n");
    Message handler = Next(fd);
    ASSERT_EQ(handler.kind, WIRE_HANDLER);
    ASSERT_EQ(handler.body.size(), 4u + 4u);
    EXPECT_EQ(WireGet32(reinterpret_cast<const uint8_t*>(handler.body.data())), 0xE0000000u);
    EXPECT_EQ(handler.body.substr(4), std::string("a=1") + '\0');
    // Half a call, then the program is gone.
    ASSERT_TRUE(LoopbackSend(fd, CallMessage(WIRE_NESTED_CALL, API_SIGNATURE, 3, NAME_AT, 0, "", 0).substr(0, 10)));
    close(fd);
    bool closed = false;
    EXPECT_EQ(LoopbackReceiveUntilClose(browser, LOOPBACK_WAIT_MS, &closed), "");
    EXPECT_TRUE(closed);
    LoopbackClose(browser);
    EXPECT_TRUE(EventuallyOnServer([] { return CgiSlotsInUse() == 0 && LocalProgramsConnected() == 0; }));
    EXPECT_EQ(ClientCreate("after", "1"), CVP_OK);
    EXPECT_EQ(ClientDelete("after"), CVP_OK);
}

// ---- A mail pending while programs call ----------------------------------------------------

// The MAIL task's part, played by the test on the server thread: while it "runs", the pass leaves
// the pending mail to it; when it ends, the result is in the caller's block and the flag set.
void MailTaskRuns() { MailState.taskRunning = 1; }
void MailTaskEnds(int16_t result) {
    MailRequest.block->result = result;
    MailRequest.done = 1;
    MailState.taskRunning = 0;
}

constexpr uint32_t BLOCK_AT = 0x30000000;
constexpr uint32_t TEXT_AT = 0x30000100;     // the call's first text
constexpr uint32_t SECOND_AT = 0x30000200;
constexpr uint32_t BUFFER_AT = 0x30000300;

std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// Function 13 of a program that speaks the wire format: the block, the name, an empty host text
// and `size` bytes to fill.
std::string GetCall(const std::string& name, uint16_t size) {
    uint8_t block[sizeof(ApiBlock)];
    WirePut32(block, TEXT_AT);
    WirePut32(block + 4, BUFFER_AT);
    WirePut16(block + 8, size);
    WirePut32(block + 10, SECOND_AT);
    std::string pieces = Piece(BLOCK_AT, Bytes(block, sizeof block)) + Piece(TEXT_AT, name + '\0') +
                         Piece(SECOND_AT, std::string(1, '\0')) + Piece(BUFFER_AT, std::string(size, '\0'), WIRE_OUT);
    return CallMessage(WIRE_CALL, API_SIGNATURE, API_VAR_GET, BLOCK_AT, 0, pieces, 4);
}

// Function 20 likewise: the block (read, and its result written back), the recipient and the body.
std::string MailCall(const std::string& to, const std::string& body) {
    uint8_t block[sizeof(MailBlock)] = {};
    WirePut32(block + offsetof(MailBlock, recipient), TEXT_AT);
    WirePut32(block + offsetof(MailBlock, body), SECOND_AT);
    std::string pieces = Piece(BLOCK_AT, Bytes(block, sizeof block), WIRE_IN | WIRE_OUT) +
                         Piece(TEXT_AT, to + '\0') + Piece(SECOND_AT, body + '\0');
    return CallMessage(WIRE_CALL, API_SIGNATURE, API_SEND_MAIL, BLOCK_AT, 0, pieces, 3);
}

// The bytes of the one piece a reply carries back, checked to be the piece at `far`.
std::string ReplyPiece(const Message& reply, uint32_t far) {
    const uint8_t* body = reinterpret_cast<const uint8_t*>(reply.body.data());
    if (reply.count != 1 || reply.body.size() < 6 || WireGet32(body) != far ||
        WireGet16(body + 4) != reply.body.size() - 6)
        return "(not one piece at the pointer)";
    return reply.body.substr(6);
}

TEST_F(Api, WhileAMailIsPendingOtherProgramsAreServedAndASecondMailIsRefusedAtOnce) {
    ASSERT_EQ(ClientCreate("greeting", "hi"), CVP_OK);
    ASSERT_EQ(ClientCgiRegister(CGI, RepliesInside), 0);
    OnServer(MailTaskRuns);
    static const char to[] = "a@b";
    static const char body[] = "line";
    MailBlock block = {};
    block.recipient = FarText(to);
    block.body = FarText(body);
    block.result = 7;
    std::atomic<int> answer{1};
    std::thread mail([&] { answer = ClientCall(API_SEND_MAIL, &block); });
    ASSERT_TRUE(EventuallyOnServer([] { return MailRequest.block != nullptr; }));
    OnServer([] {
        EXPECT_STREQ(MailRequest.recipient, "a@b");
        EXPECT_EQ(MailRequest.subject, nullptr);
        EXPECT_STREQ(MailRequest.body, "line");
        EXPECT_EQ(MailRequest.attachment, nullptr);
    });
    // Another program reads a variable, and its own mail is refused in its block, each at once.
    int other = RawProgram();
    ASSERT_GE(other, 0);
    ASSERT_TRUE(LoopbackSend(other, GetCall("greeting", 8)));
    Message got = Next(other);
    EXPECT_EQ(got.kind, WIRE_REPLY);
    EXPECT_EQ(got.ax, CVP_OK);
    EXPECT_EQ(ReplyPiece(got, BUFFER_AT), std::string("hi\0\0\0\0\0\0", 8));
    ASSERT_TRUE(LoopbackSend(other, MailCall("c@d", "second")));
    Message refused = Next(other);
    EXPECT_EQ(refused.kind, WIRE_REPLY);
    EXPECT_EQ(static_cast<int16_t>(refused.ax), MAIL_BUSY);
    std::string written = ReplyPiece(refused, BLOCK_AT);
    ASSERT_EQ(written.size(), sizeof(MailBlock));
    EXPECT_EQ(static_cast<int16_t>(WireGet16(reinterpret_cast<const uint8_t*>(written.data()) +
                                             offsetof(MailBlock, result))),
              MAIL_BUSY);
    // The waiting program's handler is called and its calls are served meanwhile.
    int browser = Browser("GET /cgi-bin/t?during HTTP/1.0\r\n\r\n");
    EXPECT_EQ(LoopbackReceiveUntilClose(browser), Reply200("text/html", "<HTML>hi</HTML>"));
    LoopbackClose(browser);
    EXPECT_EQ(HandlerQuery, "during");
    // The first mail's call is answered once its mail is done, with the result in its block.
    OnServer([] { EXPECT_STREQ(MailRequest.recipient, "a@b"); });
    EXPECT_EQ(answer, 1);
    OnServer([] { MailTaskEnds(3); });
    mail.join();
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(block.result, 3);
    OnServer([] { EXPECT_EQ(MailRequest.block, nullptr); });
    close(other);
    EXPECT_EQ(ClientCgiUnregister(CGI), 0);
    EXPECT_EQ(ClientDelete("greeting"), CVP_OK);
}

TEST_F(Api, AProgramThatEndsWhileItsMailIsPendingLeavesTheMailItsMemory) {
    OnServer(MailTaskRuns);
    int fd = RawProgram();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(LoopbackSend(fd, MailCall("a@b", "gone")));
    ASSERT_TRUE(EventuallyOnServer([] { return MailRequest.block != nullptr; }));
    close(fd);
    EXPECT_TRUE(EventuallyOnServer([] { return LocalProgramsConnected() == 0; }));
    // A program that connects now finds another place: the mail's texts and block stay as they
    // came while the mail is sent.
    int next = RawProgram();
    ASSERT_GE(next, 0);
    ASSERT_TRUE(LoopbackSend(next, GetCall(std::string(40, 'x'), 8)));
    EXPECT_EQ(static_cast<int16_t>(Next(next).ax), CVP_NOT_FOUND);
    OnServer([] {
        EXPECT_STREQ(MailRequest.recipient, "a@b");
        EXPECT_STREQ(MailRequest.body, "gone");
        MailTaskEnds(MAIL_OK);
    });
    // Nobody is answered, and the next mail may come: the pass sends it (no relay is set).
    EXPECT_TRUE(EventuallyOnServer([] { return MailRequest.block == nullptr; }));
    EXPECT_EQ(ClientSendMail("a@b.example", "s", "body", nullptr), MAIL_NO_HOST);
    close(next);
}

// ---- Connections that end and are made again ------------------------------------------------

// The server ends every program's connection and listens afresh, as a restarted server does.
void Relisten() {
    LocalCallsStop();
    EXPECT_TRUE(LocalCallsStart());
}

// The sockets this process holds open.
int OpenSockets() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir)) {
        char path[300];
        char target[64] = "";
        snprintf(path, sizeof path, "/proc/self/fd/%s", entry->d_name);
        if (readlink(path, target, sizeof target - 1) > 0 && strncmp(target, "socket:", 7) == 0) n++;
    }
    closedir(dir);
    return n;
}

bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; i++) {   // x 10 ms
        if (condition()) return true;
        usleep(10000);
    }
    return false;
}

TEST_F(Api, AConnectionTheServerEndedLeavesNoDescriptorOrThreadBehind) {
    Int2fDisconnectForTest();
    const int before = OpenSockets();
    ASSERT_EQ(ClientCreate("x", "1"), CVP_OK);   // both ends of the connection
    EXPECT_EQ(OpenSockets(), before + 2);
    OnServer(Relisten);
    // The program's end goes with the server's, without a call of the program.
    EXPECT_TRUE(Eventually([&] { return OpenSockets() == before; })) << OpenSockets() - before << " left";
    // A descriptor that got the old one's number, and a thread that may have got the old reader's
    // id: the thread's call goes out as the program's own, over a new connection, and nothing is
    // written to the descriptor.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    int16_t result = 0;
    std::thread([&] { result = ClientDelete("x"); }).join();
    EXPECT_EQ(result, CVP_OK);
    pollfd pfd = {pipeFds[0], POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST_F(Api, AfterTheServerEndedTheConnectionTheProgramsNamesAnswerAgainUnasked) {
    ASSERT_EQ(ClientCreate("greeting", "hi"), CVP_OK);
    ASSERT_EQ(ClientCgiRegister(CGI, RepliesInside), 0);
    ASSERT_EQ(ClientCgiAttach("/cgi-bin/main"), 0);
    ASSERT_EQ(ClientCgiAttach("/cgi-bin/gone"), 0);
    EXPECT_EQ(ClientCgiUnregister("/cgi-bin/gone"), 0);
    OnServer(Relisten);
    // The program makes no call: the names it holds come back, and the handler's own calls
    // inside are served.
    EXPECT_TRUE(EventuallyOnServer([] { return CgiSlotsInUse() == 2; }));
    int browser = Browser("GET /cgi-bin/t?again HTTP/1.0\r\n\r\n");
    EXPECT_EQ(LoopbackReceiveUntilClose(browser), Reply200("text/html", "<HTML>hi</HTML>"));
    LoopbackClose(browser);
    EXPECT_EQ(HandlerQuery, "again");
    browser = Browser("GET /cgi-bin/main?m HTTP/1.0\r\n\r\n");
    const char* query = nullptr;
    for (int i = 0; i < 500 && query == nullptr; i++) {
        query = ClientCgiPoll();
        if (query == nullptr) usleep(10000);
    }
    EXPECT_STREQ(query, "m");
    static const char mainPage[] = "main";
    EXPECT_EQ(ClientCgiReplyBuffer("/cgi-bin/main", mainPage, 4), 0);
    EXPECT_EQ(LoopbackReceiveUntilClose(browser), Reply200("application/octet-stream", "main"));
    LoopbackClose(browser);
    browser = Browser("GET /cgi-bin/gone?g HTTP/1.0\r\n\r\n");
    EXPECT_EQ(LoopbackReceiveUntilClose(browser).substr(0, 22), "HTTP/1.0 404 not found");
    LoopbackClose(browser);
    // The same once more, this time with the program calling first: its call goes after them.
    OnServer(Relisten);
    EXPECT_EQ(ClientSet(0, "greeting", "ho"), CVP_OK);
    OnServer([] { EXPECT_EQ(CgiSlotsInUse(), 2); });
    browser = Browser("GET /cgi-bin/t?b HTTP/1.0\r\n\r\n");
    EXPECT_EQ(LoopbackReceiveUntilClose(browser), Reply200("text/html", "<HTML>ho</HTML>"));
    LoopbackClose(browser);
    EXPECT_EQ(ClientCgiUnregister(CGI), 0);
    EXPECT_EQ(ClientCgiUnregister("/cgi-bin/main"), 0);
    EXPECT_EQ(ClientDelete("greeting"), CVP_OK);
    // Without names, a connection that ends is made again only by the next call.
    OnServer(Relisten);
    usleep(300000);
    OnServer([] { EXPECT_EQ(LocalProgramsConnected(), 0); });
}

TEST_F(Api, AFullTableIsToldApartFromNoServerAndTheLongestSilentGivesWay) {
    Int2fDisconnectForTest();
    std::vector<int> silent;
    for (int i = 0; i < LOCAL_PROGRAMS; i++) {
        silent.push_back(RawProgram());
        ASSERT_GE(silent.back(), 0);
    }
    EXPECT_TRUE(EventuallyOnServer([] { return LocalProgramsConnected() == LOCAL_PROGRAMS; }));
    // The first has spoken lately: it is not the one to give way.
    ASSERT_TRUE(LoopbackSend(silent[0], CallMessage(WIRE_CALL, 0x1600, 0, 0, 0, "", 0)));
    EXPECT_EQ(Next(silent[0]).kind, WIRE_REPLY);
    EXPECT_EQ(ClientCreate("x", "1"), CVP_NO_PROGRAM_ROOM);
    EXPECT_STREQ(ClientErrorText(CVP_NO_PROGRAM_ROOM), "Too many local programs");
    OnServer([] { LocalCallsSetIdleLimitForTest(200); });
    usleep(100000);
    ASSERT_TRUE(LoopbackSend(silent[0], CallMessage(WIRE_CALL, 0x1600, 0, 0, 0, "", 0)));
    EXPECT_EQ(Next(silent[0]).kind, WIRE_REPLY);
    usleep(150000);
    // Silent longer than the limit: the program silent longest is told why and dropped, and the
    // call takes its place.
    EXPECT_EQ(ClientCreate("x", "1"), CVP_OK);
    int dropped = 0;
    for (size_t i = 0; i < silent.size(); i++) {
        pollfd pfd = {silent[i], POLLIN, 0};
        if (poll(&pfd, 1, 0) != 1) continue;
        dropped++;
        EXPECT_NE(i, 0u);
        Message closed = Next(silent[i]);
        EXPECT_EQ(closed.kind, WIRE_CLOSED);
        EXPECT_EQ(closed.count, WIRE_IDLE);
        EXPECT_EQ(Next(silent[i]).kind, 0);
    }
    EXPECT_EQ(dropped, 1);
    for (int fd : silent) close(fd);
    EXPECT_EQ(ClientDelete("x"), CVP_OK);
}

}  // namespace
