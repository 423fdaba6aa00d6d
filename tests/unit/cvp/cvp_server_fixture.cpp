/*
 * Plays both ends of a CVP exchange in turn: a host socket sends the request, Pass runs the server
 * once, and the same socket then reads what the server sent. Tcp expects the server to close, so a
 * test of a connection that stays open sends for itself and reads with Receive. The server's
 * sockets are globals, opened in SetUp and given back in TearDown.
 */
#include "tests/unit/cvp/cvp_server_fixture.h"
#include "platform/irq/interrupts.h"
#include "platform/stack/stack.h"
#include "server/main/server_pass.h"
#include "server/core/settings.h"
#include "server/vars/variable_calls.h"
#include "server/lift/lift.h"

void CvpServerTest::SetUp() {
    // Without auto-advance: the watch deadlines move only when the test moves the clock.
    platform.SetUp(false);
    layer.SetUp(platform);
    own = layer.own;
    store.SetUp(1024);
    LiftReset();
    LiftStep();
    LiftRemove();
    for (const char* name : {"CVP_INP0", "CVP_INP1", "CVP_INP2", "CVP_INP3", "CVP_INP4"}) DeleteVariable(name);
    // The store must be empty here, since tests count entries by index; a failure leaves SetUp
    // before any server socket is opened.
    ASSERT_EQ(StoreEntryAt(0), nullptr);
    httpPort = LoopbackFreePort(own.c_str());
    ListenSocket = SocketLayerFixture::BoundSocket(SOCK_STREAM_TYPE, httpPort, true);
    ASSERT_EQ(listen(ListenSocket, 2), 0) << SockErrno;
    cvpPort = LoopbackFreePort(own.c_str());
    CvpSocket = SocketLayerFixture::BoundSocket(SOCK_DGRAM_TYPE, cvpPort, true);
}

void CvpServerTest::TearDown() {
    store.TearDown();   // the watch tables must be free
    // Both sockets close before the layer's TearDown, which checks that no descriptor is left.
    closesocket(ListenSocket);
    closesocket(CvpSocket);
    ListenSocket = CvpSocket = -1;
    layer.TearDown();
    LiftReset();
    platform.TearDown();
}

void CvpServerTest::Pass() {
    ServerPass();
    StackFlushAll();   // as the machine does before it waits for the next event
}

std::string CvpServerTest::Tcp(const std::string& request) {
    int fd = LoopbackConnect(httpPort, own.c_str());
    EXPECT_GE(fd, 0);
    if (fd < 0) return "(no connection)";
    EXPECT_TRUE(LoopbackSend(fd, request));
    Pass();
    bool closed = false;
    std::string reply = LoopbackReceiveUntilClose(fd, LOOPBACK_WAIT_MS, &closed);
    EXPECT_TRUE(closed) << "the connection stayed open after " << request;
    LoopbackClose(fd);
    return reply;
}

// A caller's own client stays open, so it can go on receiving as a watch channel; only a fresh one
// is closed.
std::string CvpServerTest::Udp(const std::string& request, int client, int waitMs) {
    bool fresh = client < 0;
    if (fresh) client = LoopbackUdpOpen(0, LOOPBACK_HOST);
    EXPECT_TRUE(LoopbackUdpSend(client, cvpPort, request, own.c_str()));
    Pass();
    std::string reply = Datagram(client, waitMs);
    if (fresh) LoopbackClose(client);
    return reply;
}

std::string CvpServerTest::Datagram(int client, int waitMs) {
    char buf[2048];
    uint16_t from = 0;
    int n = LoopbackUdpReceive(client, buf, sizeof buf, waitMs, &from);
    if (n < 0) return "(none)";
    EXPECT_EQ(from, cvpPort) << "replies leave from the CVP port";
    return std::string(buf, static_cast<size_t>(n));
}

std::string CvpServerTest::Receive(int fd, size_t n) {
    std::string got;
    for (int i = 0; i < 100 && got.size() < n; i++) {
        char buf[1024];
        // Asks for no more than is still missing, so later bytes stay for the next read: for n =
        // 1500, at most 1024, then the other 476.
        int r = LoopbackReceive(fd, buf, std::min(sizeof buf, n - got.size()), 200);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

std::string CvpServerTest::TcpReply(const std::string& body) {
    // The header ends without its blank line because Body starts with that CR LF.
    return std::string("HTTP/1.0 200 OK\r\n") + SERVER_HEADER + "\r\nContent-Type: text/html\r\n" + body;
}
