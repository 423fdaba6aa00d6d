// The receive, line and send routines on real connections: receive boundaries, peers that go away,
// the head deadline.
#include <string>

#include "platform/bios/bios_clock.h"
#include "platform/stack/stack.h"
#include "server/cvp/watch.h"
#include "server/http/static_files.h"
#include "tests/unit/http/http_fixture.h"
#include "tests/unit/http/request_buffer.h"

namespace {

using Connection = HttpTest;

TEST_F(Connection, ReceivesAreBoundedAndCounted) {
    int client = Client("0123456789");
    HttpRequest* req = AcceptNext();
    ASSERT_NE(req, nullptr);
    WaitReadable(req->socket, 10);
    ASSERT_TRUE(ReceiveMore(req, 4));
    EXPECT_EQ(std::string(req->buffer, req->length), "0123");
    EXPECT_EQ(req->buffer[4], '\0');   // the spare NUL follows what was received
    ASSERT_TRUE(ReceiveMore(req, 4000));   // never more than the buffer
    EXPECT_EQ(std::string(req->cursor, req->length), "456789");
    EXPECT_EQ(req->bytesIn, 10u);
    // A refused amount reads nothing and closes nothing.
    EXPECT_FALSE(ReceiveMore(req, 0));
    EXPECT_GE(req->socket, 0);
    closesocket(req->socket);
    LoopbackClose(client);
}

TEST_F(Connection, PeerThatClosesIsClosedHereOnceAndLosesItsWatchChannel) {
    const int idle = SockSlotsInUse();   // the listener and its pre-opened connections
    int client = Client("SUBCH x HTTP/1.0\r\n\r\n");
    HttpRequest* req = AcceptNext();
    ASSERT_NE(req, nullptr);
    ASSERT_TRUE(ReceiveMore(req, IO_BUFFER_SIZE));
    ASSERT_TRUE(ParseRequestLine(req->buffer, req));
    HandleSubch(req);
    StackFlushAll();   // as the machine does before it waits
    ASSERT_EQ(req->handedOff, 1);
    ASSERT_EQ(WatchConnsInUse(), 1);
    char header[256];
    EXPECT_GT(LoopbackReceive(client, header, sizeof header), 0);
    LoopbackClose(client);
    // The orderly close reads as nothing received: the channel ends and the socket is closed.
    EXPECT_FALSE(ReceiveMore(req, IO_BUFFER_SIZE));
    EXPECT_EQ(req->socket, -1);
    EXPECT_EQ(WatchConnsInUse(), 0);
    EXPECT_EQ(SockSlotsInUse(), idle);
}

TEST_F(Connection, PeerThatResetsIsClosedHereToo) {
    const int idle = SockSlotsInUse();
    int client = Client("GET / HTTP/1.0\r\n");
    HttpRequest* req = AcceptNext();
    ASSERT_NE(req, nullptr);
    ASSERT_TRUE(ReceiveRequestLine(req));
    LoopbackAbort(client);
    char line[16];
    ReadLine(req, line, sizeof line);   // the request line
    EXPECT_EQ(ReadLine(req, line, sizeof line), 2);
    EXPECT_EQ(req->socket, -1);
    EXPECT_EQ(SockSlotsInUse(), idle);
}

TEST_F(Connection, SilentPeerIsClosedAtTheHeadDeadlineWithoutAReply) {
    int client = Client("GE");   // falls silent within its line (one that never speaks is not accepted)
    HttpRequest* req = AcceptNext();
    ASSERT_NE(req, nullptr);
    EXPECT_TRUE(ReceiveRequestLine(req));    // what came; the deadline passes on the test clock
    EXPECT_EQ(std::string(req->buffer, req->length), "GE");
    EXPECT_EQ(req->socket, -1);
    EXPECT_EQ(Reply(client), "");
}

TEST_F(Connection, DrippedHeadersEndAtTheHeadDeadlineOneTimeOutAfterTheAcceptAndAreServed) {
    WebFile("index.htm", "<p>");
    int client = Client("GET /index.htm HTTP/1.0\r\nX-Drip: ");
    HttpRequest* req = AcceptNext();
    ASSERT_NE(req, nullptr);
    const uint32_t accepted = BiosTickCount();
    ASSERT_TRUE(ReceiveRequestLine(req));
    ASSERT_TRUE(ParseRequestLine(req->buffer, req));
    // A byte a second: each one comes well within the receive limit.
    for (int second = 1; second < REQUEST_HEAD_SECONDS; second++) {
        ClockAdvanceTicks(18);
        ASSERT_TRUE(LoopbackSend(client, std::string("d")));
        WaitReadable(req->socket, 1);
        ASSERT_TRUE(ReceiveMore(req, IO_BUFFER_SIZE)) << second;
    }
    // The header reader waits for the rest: the deadline ends the wait, and the request is served
    // with what came, as a receive time-out always ended headers.
    HandleGet(req);
    EXPECT_LE(BiosTickCount() - accepted, 183u) << "cut off at the deadline, not a limit after the last byte";
    ASSERT_GE(req->socket, 0);   // the pass closes it once the reply is out
    CloseConnection(req);
    EXPECT_EQ(Reply(client), Ok("text/html", -1, "<p>"));
}

TEST_F(Connection, ARequestLineEndedByAnLfAloneIsReadAtOnce) {
    // Such a line never gets its CR: nothing is waited for it, on the test clock or the host's.
    for (const std::string& request : {std::string("GET /a.txt HTTP/1.0\n\n"), std::string("GET /a.txt HTTP/1.0\n")}) {
        int client = Client(request);
        HttpRequest* req = AcceptNext();
        ASSERT_NE(req, nullptr);
        WaitReadable(req->socket, static_cast<uint32_t>(request.size()));
        const uint32_t before = BiosTickCount();
        ASSERT_TRUE(ReceiveRequestLine(req));
        EXPECT_EQ(BiosTickCount(), before) << "waited for a CR";
        EXPECT_EQ(std::string(req->buffer, req->length), request);
        EXPECT_FALSE(ParseRequestLine(req->buffer, req));   // no reply
        CloseConnection(req);
        EXPECT_EQ(Reply(client), "");
    }
}

TEST_F(Connection, AfterTheHeadersEachReceiveWaitsItsOwnLimitAndATimeOutLeavesTheConnectionOpen) {
    int client = Client("POST /x HTTP/1.0\r\nContent-Length: 4\r\n\r\n");
    HttpRequest* req = AcceptNext();
    ASSERT_NE(req, nullptr);
    ASSERT_TRUE(ReceiveRequestLine(req));
    ASSERT_TRUE(ParseRequestLine(req->buffer, req));
    ASSERT_TRUE(ReadHeaders(req));
    // Most of the head's time passes before the body comes; the body is read nonetheless.
    ClockAdvanceTicks(9 * 18);
    ASSERT_TRUE(LoopbackSend(client, std::string("ab")));
    WaitReadable(req->socket, 2);
    ASSERT_TRUE(ReceiveMore(req, IO_BUFFER_SIZE));
    EXPECT_EQ(std::string(req->buffer, req->length), "ab");
    const uint32_t before = BiosTickCount();
    EXPECT_FALSE(ReceiveMore(req, IO_BUFFER_SIZE));   // the receive limit passes on the test clock
    EXPECT_EQ(SockErrno, SOCK_ETIMEDOUT);
    EXPECT_GE(BiosTickCount() - before, 182u);       // a limit of its own
    EXPECT_GE(req->socket, 0);                        // the pass closes it, not the receive
    CloseConnection(req);
    EXPECT_EQ(Reply(client), "");
}

TEST_F(Connection, ABodyKeepsItsPaceOverWindowsNotPerReceive) {
    int client = Client("POST /x HTTP/1.0\r\nContent-Length: 99999\r\n\r\n");
    HttpRequest* req = AcceptNext();
    ASSERT_NE(req, nullptr);
    ASSERT_TRUE(ReceiveRequestLine(req));
    ASSERT_TRUE(ParseRequestLine(req->buffer, req));
    ASSERT_TRUE(ReadHeaders(req));
    StartBodyPace(req);
    const std::string kib(BODY_PACE_BYTES, 'k');
    const uint32_t second = 18;   // ticks, rounded down
    // A window that gets its bytes late, but within its time, opens the next one then.
    ClockAdvanceTicks(9 * second);
    ASSERT_TRUE(LoopbackSend(client, kib + "1234"));
    WaitReadable(req->socket, BODY_PACE_BYTES + 4);
    ASSERT_TRUE(ReceiveMore(req, IO_BUFFER_SIZE));
    ASSERT_TRUE(ReceiveMore(req, IO_BUFFER_SIZE));
    // A trickle: each receive comes within a receive limit of the one before, yet the window has
    // far fewer bytes than it needs when its time is up.
    for (int i = 0; i < 2; i++) {
        ClockAdvanceTicks(4 * second);
        ASSERT_TRUE(LoopbackSend(client, std::string("t")));
        WaitReadable(req->socket, 1);
        ASSERT_TRUE(ReceiveMore(req, IO_BUFFER_SIZE)) << i;
    }
    ClockAdvanceTicks(3 * second);   // 11 s into the window
    const uint32_t before = BiosTickCount();
    EXPECT_FALSE(ReceiveMore(req, IO_BUFFER_SIZE));
    EXPECT_EQ(SockErrno, SOCK_ETIMEDOUT);
    EXPECT_EQ(BiosTickCount(), before) << "the window's time was up: nothing more is waited for";
    EXPECT_GE(req->socket, 0);   // the upload's owner replies and closes
    CloseConnection(req);
    EXPECT_EQ(Reply(client), "");
}

TEST_F(Connection, AnEarlyReplyIsFollowedByItsFinAndABoundedReadOff) {
    int client = Client("POST /x HTTP/1.0\r\nContent-Length: 99999\r\n\r\n" + std::string(3000, 'b'));
    HttpRequest* req = AcceptNext();
    ASSERT_NE(req, nullptr);
    ASSERT_TRUE(ReceiveRequestLine(req));
    ASSERT_TRUE(ParseRequestLine(req->buffer, req));
    ASSERT_TRUE(ReadHeaders(req));
    memcpy(req->buffer, "refused", 7);
    req->length = 7;
    ASSERT_TRUE(SendBuffer(req));
    const uint32_t before = BiosTickCount();
    CloseAfterEarlyReply(req);
    EXPECT_EQ(req->socket, -1);
    EXPECT_LE(BiosTickCount() - before, LINGER_SECONDS * 19u) << "the read-off is bounded";
    EXPECT_EQ(req->bytesIn, 3000u + strlen("POST /x HTTP/1.0\r\nContent-Length: 99999\r\n\r\n"))
        << "what the client had sent was read off";
    // The reply, then the end of the stream, not a reset.
    bool closed = false;
    EXPECT_EQ(LoopbackReceiveUntilClose(client, LOOPBACK_WAIT_MS, &closed), "refused");
    EXPECT_TRUE(closed);
    EXPECT_FALSE(LoopbackWasReset(client, 100));
    LoopbackClose(client);
}

TEST_F(Connection, SendsFromTheBufferStartAndCountsWhatWasAsked) {
    int client = Client("GET");   // left unread
    HttpRequest* req = AcceptNext();
    ASSERT_NE(req, nullptr);
    req->length = 0;
    EXPECT_TRUE(SendBuffer(req));   // nothing to send is not a failure
    memcpy(req->buffer, "reply", 5);
    req->cursor = req->buffer + 3;  // the cursor does not matter
    req->length = 5;
    EXPECT_TRUE(SendBuffer(req));
    EXPECT_EQ(req->bytesOut, 5u);
    int16_t s = req->socket;
    closesocket(s);
    EXPECT_EQ(Reply(client), "reply");
    EXPECT_FALSE(SendBuffer(req));  // a closed socket refuses
    EXPECT_EQ(req->bytesOut, 5u);
}

TEST_F(Connection, RequestLineEndingInTheLastByteOfTheFirstReceive) {
    // The CR is byte 1024: its LF comes with the next receive and is taken as the rest of that
    // line end, not as an empty line that would end the headers before the credentials.
    std::string line = "GET /" + std::string(1024 - 5 - 10, 'a') + " HTTP/1.0\r";
    ASSERT_EQ(line.size(), 1024u);
    std::string request = line + "\nAuthorization: Basic dG9rZW4=\r\n\r\n";
    int client = Client(request);
    HttpRequest* req = AcceptNext();
    ASSERT_NE(req, nullptr);
    WaitReadable(req->socket, static_cast<uint32_t>(request.size()));
    ASSERT_TRUE(ReceiveMore(req, IO_BUFFER_SIZE));
    ASSERT_EQ(req->length, 1024);
    ASSERT_TRUE(ParseRequestLine(req->buffer, req));
    EXPECT_EQ(strlen(req->path), 255u);
    EXPECT_TRUE(ReadHeaders(req));
    EXPECT_STREQ(req->auth, "dG9rZW4=");
    EXPECT_EQ(req->lineBytes, request.size());
    closesocket(req->socket);
    LoopbackClose(client);
}

TEST_F(Connection, HeadersReadTheSameAtEveryReceiveBoundary) {
    // One line is longer than the line buffer, so its cut carries over a boundary as well. With
    // CR LF line ends a boundary also falls inside a line end, which must still read as one: an
    // LF that opened the next receive used to read as the empty line that ends the headers.
    const std::string lfHeaders = "GET /x HTTP/1.0\nHost: h\nX-Long: " + std::string(130, 'L') +
                                  "Authorization: Basic bad\nAuthorization: Basic dG9rZW4=\nContent-Length: 12\n"
                                  "Content-type: multipart/form-data; boundary=--b1\n\n";
    std::string crlfHeaders;
    for (char c : lfHeaders) crlfHeaders += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const std::string& headers : {lfHeaders, crlfHeaders}) {
        for (size_t split = 1; split < headers.size(); split++) {
            int client = Client(headers.substr(split));
            HttpRequest* req = AcceptNext();
            ASSERT_NE(req, nullptr);
            WaitReadable(req->socket, static_cast<uint32_t>(headers.size() - split));
            int16_t s = req->socket;
            LoadRequest(req, headers.substr(0, split));   // the first receive held the bytes before the split
            req->socket = s;
            EXPECT_TRUE(ReadHeaders(req)) << split;
            EXPECT_STREQ(req->auth, "dG9rZW4=") << split;
            EXPECT_EQ(req->contentLength, 12) << split;
            EXPECT_STREQ(req->boundary, "--b1") << split;
            // The empty line's LF, when it opens the next receive, is left to the body's reader.
            const bool lfLeft = headers == crlfHeaders && split == headers.size() - 1;
            EXPECT_EQ(req->lineBytes + (lfLeft ? 1 : 0), headers.size()) << split;
            closesocket(req->socket);
            LoopbackClose(client);
        }
    }
}

}  // namespace
