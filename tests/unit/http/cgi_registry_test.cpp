// The CGI registry: registration, the hand-off of queries and the replies, over loopback.
#include <chrono>
#include <string>
#include <thread>

#include "server/main/server_pass.h"
#include "server/core/settings.h"
#include "server/http/cgi_registry.h"
#include "server/http/static_files.h"
#include "tests/unit/http/http_fixture.h"

namespace {

// Drives the CGI registry from both ends: a test client sends a request over loopback, the server
// side accepts and serves it, and a registered handler is given the query. A reply is only stored
// when the program gives it; SendCgiReplies then sends it and makes the slot idle, so the tests
// call it before they read the client. LastQuery and Calls carry what the handler saw back to the
// test and are cleared before each one. Each test unregisters the names it registered, as the
// slots are few.
const char CGI[] = "/cgi-bin/t";
std::string LastQuery;
int Calls = 0;
// Copies the query, so a test can look at it after the call has returned. It gives no reply, which
// leaves the request outstanding until the test answers it.
void Record(const char* query) {
    LastQuery = query;
    Calls++;
}

class Cgi : public HttpTest {
protected:
    void SetUp() override {
        HttpTest::SetUp();
        LastQuery.clear();
        Calls = 0;
        WebFile("hello.txt", "hello");
    }
    // A request handed off to the CGI: the waiting client.
    int HandedOff(const std::string& request) {
        int client = Client(request);
        HttpRequest* req = AcceptNext();
        EXPECT_NE(req, nullptr);
        // A fatal gtest assertion needs a void function, so the null request is left by hand here;
        // the caller still gets its client.
        if (req == nullptr) return client;
        EXPECT_EQ(Serve(req), 0);
        EXPECT_EQ(req->handedOff, 1);
        // The slot must name this very connection, even when the handler has already answered
        // within the call: the socket stays with the slot until SendCgiReplies runs.
        EXPECT_EQ(CgiSocket(CGI), req->socket);
        return client;
    }
};

TEST_F(Cgi, RegistrationsTakeTheFourSlots) {
    // The slash and 62 letters make 63 characters, the longest name accepted; name64 is one longer
    // and is refused.
    const std::string name63 = "/" + std::string(62, 'n');
    const std::string name64 = "/" + std::string(63, 'n');
    EXPECT_FALSE(CgiRegister(name64.c_str(), Record));   // too long for the slot
    EXPECT_FALSE(CgiRegister("/x", nullptr));            // nothing to call
    EXPECT_TRUE(CgiRegister(name63.c_str(), Record));
    EXPECT_TRUE(CgiRegister("/a", Record));
    EXPECT_TRUE(CgiRegister("/a", Record));               // a second slot of the same name
    EXPECT_TRUE(CgiRegister("/b", Record));
    EXPECT_FALSE(CgiRegister("/c", Record));             // the fifth
    // Both "/a" entries count, and the refused registrations have taken nothing: name63, "/a",
    // "/a" and "/b" make four.
    EXPECT_EQ(CgiSlotsInUse(), 4);
    // Each call frees one slot of that name, so two registrations need two calls and the third
    // finds nothing.
    EXPECT_TRUE(CgiUnregister("/a"));
    EXPECT_TRUE(CgiUnregister("/a"));
    EXPECT_FALSE(CgiUnregister("/a"));
    EXPECT_TRUE(CgiRegister("/c", Record));              // a freed slot is taken again
    EXPECT_TRUE(CgiUnregister("/c"));
    EXPECT_TRUE(CgiUnregister("/b"));
    EXPECT_TRUE(CgiUnregister(name63.c_str()));
    EXPECT_EQ(CgiSocket("/b"), -1);
}

TEST_F(Cgi, QueryReachesTheHandlerDecodedAndTheReplyFollowsLater) {
    ASSERT_TRUE(CgiRegister(CGI, Record));
    // "%3D" is decoded to "=" and "&" becomes a blank, so "a%3D1&b" arrives as "a=1 b".
    int client = HandedOff("GET /cgi-bin/t?a%3D1&b HTTP/1.0\r\n\r\n");
    EXPECT_EQ(LastQuery, "a=1 b");
    // While it waits: busy for its name; other spellings and the name without a query are no CGI.
    EXPECT_EQ(Get("GET /cgi-bin/t?a=2 HTTP/1.0\r\n\r\n"), ErrorPage("503 Server busy"));
    EXPECT_EQ(Get("HEAD /cgi-bin/t?a=2 HTTP/1.0\r\n\r\n"), ErrorPage("503 Server busy"));
    EXPECT_EQ(Get("GET /CGI-BIN/T?a=2 HTTP/1.0\r\n\r\n"), ErrorPage("404 not found"));
    EXPECT_EQ(Get("GET /cgi-bin/t HTTP/1.0\r\n\r\n"), ErrorPage("404 not found"));
    // None of the four requests above ran the handler; the one call is the first hand-off.
    EXPECT_EQ(Calls, 1);
    // The program's bytes are copied when it replies.
    char data[] = "<HTML>hi</HTML>";
    ASSERT_TRUE(CgiRespondBuffer(CGI, data, 15));
    // Wiped between the reply and its sending: the client can only get the text if
    // CgiRespondBuffer took its own copy.
    memset(data, 0, sizeof data);
    EXPECT_FALSE(CgiRespondBuffer(CGI, "again", 5));   // one reply per request
    SendCgiReplies();
    EXPECT_EQ(Reply(client), Ok("text/html", 15, "<HTML>hi</HTML>"));
    // Idle again: the next request is handed off.
    EXPECT_EQ(CgiSocket(CGI), -1);
    client = HandedOff("HEAD /cgi-bin/t?x HTTP/1.0\r\n\r\n");
    // Ends the request with no content, so the client reads nothing, not even a header.
    ASSERT_TRUE(CgiFinish(CGI));
    SendCgiReplies();
    EXPECT_EQ(Reply(client), "");
    EXPECT_TRUE(CgiUnregister(CGI));
}

TEST_F(Cgi, ReplyKinds) {
    ASSERT_TRUE(CgiRegister(CGI, Record));
    std::string binary;
    // The cast keeps the low 8 bits, so i = 20 gives 260 - 256 = 4. As 13 is odd, every byte value
    // turns up, zero first of all: the reply must go by its length, not by a terminator.
    for (int i = 0; i < 3000; i++) binary += static_cast<char>(i * 13);
    WebFile("page.htm", "<p><!--#svar=\"VER\" --></p>");
    const struct {
        const char* why;
        char kind;   // 'f' file, 'b' bytes
        std::string content;
        std::string reply;
    } rows[] = {
        {"a file, named as DOS names it", 'f', "C:\\WEB\\HELLO.TXT", Ok("text/plain", 5, "hello")},
        {"a page file is sent like any page", 'f', "C:\\WEB\\page.htm", Ok("text/html", -1, "<p>2.1 build 0912</p>")},
        {"a file that cannot be opened", 'f', "C:\\WEB\\NONE.TXT", ErrorPage("404 not found")},
        {"bytes in lower-case HTML", 'b', "<html>x</html>", Ok("text/html", 14, "<html>x</html>")},
        {"other bytes, in pieces", 'b', binary, Ok("application/octet-stream", 3000, binary)},
        {"no bytes: no length, no body", 'b', "", Ok("application/octet-stream", -1, "")},
        {"fewer bytes than \"<HTML>\"", 'b', "<HT", Ok("application/octet-stream", 3, "<HT")},
    };
    // One registration serves all the rows, so each reply must also leave the slot idle, or the
    // next row's hand-off would be answered as busy.
    for (const auto& r : rows) {
        int client = HandedOff("GET /cgi-bin/t?r HTTP/1.0\r\n\r\n");
        if (r.kind == 'f') {
            ASSERT_TRUE(CgiRespondFile(CGI, r.content.c_str())) << r.why;
        } else {
            ASSERT_TRUE(CgiRespondBuffer(CGI, r.content.data(), static_cast<int16_t>(r.content.size()))) << r.why;
        }
        SendCgiReplies();
        EXPECT_EQ(Reply(client), r.reply) << r.why;
    }
    EXPECT_TRUE(CgiUnregister(CGI));
}

TEST_F(Cgi, RefusedRepliesLeaveTheSlotAsItWas) {
    ASSERT_TRUE(CgiRegister(CGI, Record));
    EXPECT_FALSE(CgiRespondBuffer("/cgi-bin/none", "x", 1));   // no such name
    EXPECT_FALSE(CgiRespondBuffer(CGI, "x", 1));               // no request outstanding
    EXPECT_FALSE(CgiFinish(CGI));
    int client = HandedOff("GET /cgi-bin/t?x HTTP/1.0\r\n\r\n");
    // 3 + 61 = 64 characters, one more than the longest name a slot takes.
    const std::string path64 = "C:\\" + std::string(61, 'p');
    EXPECT_FALSE(CgiRespondFile(CGI, path64.c_str()));         // would not fit the slot
    EXPECT_FALSE(CgiRespondBuffer(CGI, nullptr, 4));           // no bytes behind the length
    ASSERT_TRUE(CgiRespondFile(CGI, "C:\\WEB\\hello.txt"));    // still waiting
    SendCgiReplies();
    EXPECT_EQ(Reply(client), Ok("text/plain", 5, "hello"));
    EXPECT_TRUE(CgiUnregister(CGI));
}

// Calls answer from within the handler call, as the Remote Control Centre does.
void WritesItsOwnReply(const char*) {
    const char text[] = "raw reply";
    // The socket must already be known to the registry while the handler runs. The nine bytes go
    // out without a header, and CgiFinish adds nothing to them.
    EXPECT_EQ(send(CgiSocket(CGI), text, 9, 0), 9);
    EXPECT_TRUE(CgiFinish(CGI));
}
void RepliesAtOnce(const char*) { EXPECT_TRUE(CgiRespondBuffer(CGI, "now", 3)); }

TEST_F(Cgi, RepliesGivenWithinTheHandlerCall) {
    ASSERT_TRUE(CgiRegister(CGI, WritesItsOwnReply));
    int client = HandedOff("GET /cgi-bin/t?x HTTP/1.0\r\n\r\n");
    SendCgiReplies();
    EXPECT_EQ(Reply(client), "raw reply");
    EXPECT_TRUE(CgiUnregister(CGI));
    ASSERT_TRUE(CgiRegister(CGI, RepliesAtOnce));
    client = HandedOff("GET /cgi-bin/t?x HTTP/1.0\r\n\r\n");
    SendCgiReplies();
    EXPECT_EQ(Reply(client), Ok("application/octet-stream", 3, "now"));
    EXPECT_TRUE(CgiUnregister(CGI));
}

TEST_F(Cgi, UnregisterWhileWaitingClosesTheConnection) {
    ASSERT_TRUE(CgiRegister(CGI, Record));
    int client = HandedOff("GET /cgi-bin/t?x HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(CgiUnregister(CGI));
    // Read before SendCgiReplies, so it is CgiUnregister itself that ends the connection.
    EXPECT_EQ(Reply(client), "");
    SendCgiReplies();   // nothing is left to send
}

TEST_F(Cgi, ReplyForAConnectionThePassClosedNeverReachesItsSuccessor) {
    ASSERT_TRUE(CgiRegister(CGI, Record));
    WebFile("exec.htm", "[<!--#exec cgi=\"/cgi-bin/t?p\" -->]");
    // The page hands the query off, then ends: the pass closes its connection.
    int client = Client("GET /exec.htm HTTP/1.0\r\n\r\n");
    HttpRequest* req = AcceptNext();
    ASSERT_NE(req, nullptr);
    // Noted before Serve, which closes the connection and frees the number for a later one.
    const int16_t pageSocket = req->socket;
    Serve(req);
    EXPECT_EQ(Reply(client), Ok("text/html", -1, "[]"));
    EXPECT_EQ(LastQuery, "p");
    // Later connections until one has the page's socket number again.
    int clients[4];
    int16_t sockets[4];
    int n = 0, reused = -1;
    // Accepted connections stay open, so each takes another number until the page's comes up. The
    // count n includes the match: found at index 0, n is 1.
    for (; n < 4 && reused < 0; n++) {
        clients[n] = Client("x");   // left unread; a connection that never speaks is not accepted
        HttpRequest* next = AcceptNext();
        ASSERT_NE(next, nullptr);
        sockets[n] = next->socket;
        if (sockets[n] == pageSocket) reused = n;
    }
    ASSERT_GE(reused, 0) << "the socket number did not come round again";
    // The program replies now; the reply is dropped, and the slot is idle again.
    ASSERT_TRUE(CgiRespondBuffer(CGI, "late", 4));
    // The number in the slot now belongs to another client, so an equal socket number does not
    // prove that the requester is still there.
    SendCgiReplies();
    for (int i = 0; i < n; i++) {
        // Each connection must still be open and carry exactly "mine": a stray "late" or an early
        // close would show here.
        EXPECT_EQ(send(sockets[i], "mine", 4, 0), 4);
        closesocket(sockets[i]);
        EXPECT_EQ(Reply(clients[i]), "mine") << "connection " << i;
    }
    EXPECT_EQ(CgiSocket(CGI), -1);
    client = HandedOff("GET /cgi-bin/t?again HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(CgiFinish(CGI));
    SendCgiReplies();
    EXPECT_EQ(Reply(client), "");
    EXPECT_TRUE(CgiUnregister(CGI));
}

TEST_F(Cgi, DatagramRequestsNeverReachTheRegistry) {
    ASSERT_TRUE(CgiRegister(CGI, Record));
    uint16_t udpPort = LoopbackFreePort(own.c_str());
    CvpSocket = socket(AF_INET_FAMILY, SOCK_DGRAM_TYPE, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET_FAMILY;
    addr.sin_port = SockHtons(udpPort);
    ASSERT_EQ(bind(CvpSocket, &addr, sizeof addr), 0);
    uint8_t on = 1;
    // Non-blocking, so that the loop below can poll: up to 400 tries 5 ms apart, about two
    // seconds.
    ioctlsocket(CvpSocket, FIONBIO, &on);
    int client = LoopbackUdpOpen(0);
    ASSERT_GE(client, 0);
    const struct {
        const char* why;
        std::string request;
        std::string reply;
    } rows[] = {
        {"a query by datagram: no reply, not even an error page", "GET /cgi-bin/t?a=1 HTTP/1.0\r\n\r\n", ""},
        {"a file by datagram: the header only", "GET /hello.txt HTTP/1.0\r\n\r\n", Ok("text/plain", 5, "")},
    };
    for (const auto& r : rows) {
        ASSERT_TRUE(LoopbackUdpSend(client, udpPort, r.request, own.c_str()));
        HttpRequest* req = nullptr;
        for (int i = 0; i < 400 && req == nullptr; i++) {
            req = ReceiveDatagram(CvpSocket);
            if (req == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_NE(req, nullptr) << r.why;
        ASSERT_TRUE(ParseRequestLine(req->buffer, req));
        EXPECT_EQ(HandleGet(req), 1) << r.why;
        char reply[2048];
        // Waiting for silence uses up the whole wait, so a row that expects no reply gets only 50
        // ms.
        int got = LoopbackUdpReceive(client, reply, sizeof reply, r.reply.empty() ? 50 : LOOPBACK_WAIT_MS);
        if (r.reply.empty()) {
            // Below zero means that no datagram came; an empty one would give 0 and fail.
            EXPECT_LT(got, 0) << r.why;
            continue;
        }
        ASSERT_GT(got, 0) << r.why;
        EXPECT_EQ(std::string(reply, static_cast<size_t>(got)), r.reply) << r.why;
    }
    EXPECT_EQ(Calls, 0);
    LoopbackClose(client);
    closesocket(CvpSocket);
    // The global must not keep the number of a closed socket.
    CvpSocket = -1;
    EXPECT_TRUE(CgiUnregister(CGI));
}

}  // namespace
