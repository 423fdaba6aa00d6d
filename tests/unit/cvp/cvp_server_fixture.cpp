#include "tests/unit/cvp/cvp_server_fixture.h"
#include <random>
#include "platform/irq/interrupts.h"
#include "platform/stack/stack.h"
#include "server/core/server_pass.h"
#include "server/core/settings.h"
#include "server/cvp/variable_calls.h"
#include "server/lift/lift.h"

static int16_t BoundSocket(int16_t type, uint16_t port) {
    int16_t s = socket(AF_INET_FAMILY, type, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET_FAMILY;
    a.sin_port = SockHtons(port);
    EXPECT_EQ(bind(s, &a, sizeof a), 0) << SockErrno;
    uint8_t on = 1;
    ioctlsocket(s, FIONBIO, &on);   // the pass never waits for a connection or a datagram
    return s;
}

void CvpServerTest::SetUp() {
    // Without auto-advance: the watch deadlines move only when the test moves the clock.
    platform.SetUp(false);
    InterruptsResetForTest();
    SockResetForTest();
    std::mt19937 random(std::random_device{}());
    own = "127." + std::to_string(1 + random() % 250) + "." + std::to_string(random() % 256) + "." +
          std::to_string(1 + random() % 250);
    std::string cfg = "MY_IP=" + own + "\r\n";
    platform.WriteFile("OZNI.CFG", cfg.data(), cfg.size());
    ASSERT_EQ(SockStartup(), 0);
    store.SetUp(1024);
    LiftReset();
    LiftStep();
    LiftRemove();
    for (const char* name : {"CVP_INP0", "CVP_INP1", "CVP_INP2", "CVP_INP3", "CVP_INP4"}) DeleteVariable(name);
    ASSERT_EQ(StoreEntryAt(0), nullptr);
    httpPort = LoopbackFreePort(own.c_str());
    ListenSocket = BoundSocket(SOCK_STREAM_TYPE, httpPort);
    ASSERT_EQ(listen(ListenSocket, 2), 0) << SockErrno;
    cvpPort = LoopbackFreePort(own.c_str());
    CvpSocket = BoundSocket(SOCK_DGRAM_TYPE, cvpPort);
}

void CvpServerTest::TearDown() {
    store.TearDown();   // the watch tables must be free
    closesocket(ListenSocket);
    closesocket(CvpSocket);
    ListenSocket = CvpSocket = -1;
    EXPECT_EQ(SockSlotsInUse(), 0) << "a test left a descriptor in use";
    EXPECT_EQ(SockBlocksInUse(), 0) << "a test left a stack socket in use";
    SockResetForTest();
    LiftReset();
    InterruptsResetForTest();
    platform.TearDown();
}

void CvpServerTest::Pass() { ServerPass(); }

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
        int r = LoopbackReceive(fd, buf, std::min(sizeof buf, n - got.size()), 200);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

std::string CvpServerTest::TcpReply(const std::string& body) {
    return std::string("HTTP/1.0 200 OK\r\n") + SERVER_HEADER + "\r\nContent-Type: text/html\r\n" + body;
}
