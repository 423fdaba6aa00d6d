/*
 * Plays both ends of an HTTP exchange from one thread: the test's client connects and sends over
 * loopback, then the server's own routines accept, receive, parse, answer and close. Get runs that
 * chain through Client, AcceptNext, Serve and Reply, so the request is sent before the server side
 * starts and the reply is read after it has finished. SetUp brings up the platform before the
 * socket layer that is given it, and the listener before a client can connect to its port.
 */
#include "tests/unit/http/http_fixture.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/irq/interrupts.h"
#include "platform/stack/stack.h"
#include "server/main/server_pass.h"
#include "server/core/settings.h"
#include "server/http/access_control.h"
#include "server/http/cgi_registry.h"
#include "server/http/static_files.h"

constexpr int WAIT_TRIES = 2000;   // x 5 ms of host time: generous, only a failure waits it out

void HttpTest::SetUp() {
    platform.SetUp(true);
    layer.SetUp(platform);
    own = layer.own;
    ResetSettings();
    strcpy(WebRoot, "C:\\WEB");
    AccessReset();
    CgiReset();
    store.SetUp(1024);
    HitCount = 0;
    // The listening socket as start-up opens it: non-blocking, backlog 2.
    port = LoopbackFreePort(own.c_str());
    listener = SocketLayerFixture::BoundSocket(SOCK_STREAM_TYPE, port, true);
    ASSERT_EQ(listen(listener, 2), 0) << SockErrno;
    Settings.httpPort = port;
}

void HttpTest::TearDown() {
    closesocket(listener);
    // Checked before CgiReset, which would hide a slot that was left behind.
    EXPECT_EQ(CgiSlotsInUse(), 0) << "a test left a CGI registered";
    layer.TearDown();
    CgiReset();
    AccessReset();
    store.TearDown();
    ResetSettings();
    platform.TearDown();
}

void HttpTest::WebFile(const std::string& relPath, const std::string& bytes) {
    platform.WriteFile(("WEB/" + relPath).c_str(), bytes.data(), bytes.size());
}

int HttpTest::Client(const std::string& request) {
    int fd = LoopbackConnect(port, own.c_str());
    EXPECT_GE(fd, 0);
    if (fd >= 0 && !request.empty()) {
        EXPECT_TRUE(LoopbackSend(fd, request));
    }
    return fd;
}

HttpRequest* HttpTest::AcceptNext() {
    // The listener does not block, so a null result may just mean that the connection has not come
    // through yet; 2000 tries of 5 ms give it about 10 seconds.
    for (int i = 0; i < WAIT_TRIES; i++) {
        if (HttpRequest* req = AcceptConnection(listener)) return req;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no connection arrived";
    return nullptr;
}

void HttpTest::WaitReadable(int16_t s, uint32_t n) {
    for (int i = 0; i < WAIT_TRIES; i++) {
        uint32_t waiting = 0;
        // FIONREAD counts the waiting bytes without taking them, so the routine under test still
        // receives them.
        if (ioctlsocket(s, FIONREAD, &waiting) == 0 && waiting >= n) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "fewer than " << n << " bytes arrived";
}

int HttpTest::Serve(HttpRequest* req) {
    // Stays 1 when the request line is not received or not parsed, since HandleGet is then
    // skipped.
    int result = 1;
    if (ReceiveRequestLine(req) && ParseRequestLine(req->buffer, req)) result = HandleGet(req);
    // A receive may already have closed the socket and left -1 here.
    if (!req->handedOff && req->socket >= 0) CloseConnection(req);
    return result;
}

std::string HttpTest::Reply(int client) {
    bool closed = false;
    std::string reply = LoopbackReceiveUntilClose(client, LOOPBACK_WAIT_MS, &closed);
    EXPECT_TRUE(closed) << "the server did not close the connection";
    LoopbackClose(client);
    return reply;
}

std::string HttpTest::Get(const std::string& request) {
    int client = Client(request);
    if (client < 0) return "";
    HttpRequest* req = AcceptNext();
    if (req == nullptr) {
        LoopbackClose(client);
        return "";
    }
    Serve(req);
    return Reply(client);
}

std::string HttpTest::Ok(const char* type, long length, const std::string& body) {
    std::string head = "HTTP/1.0 200 OK\r\nServer: OzniWeb/2.1 (DOS)\r\nContent-Type: " + std::string(type) + "\r\n";
    // Zero leaves the header out just as -1 does.
    if (length > 0) head += "Content-Length: " + std::to_string(length) + "\r\n";
    return head + "\r\n" + body;
}

std::string HttpTest::ErrorPage(const char* status) {
    return "HTTP/1.0 " + std::string(status) + "\r\nServer: OzniWeb/2.1 (DOS)\r\n\r\n<HTML>\r\n<H3>Server error: " +
           std::string(status) + "</H3></HTML>\r\n";
}
