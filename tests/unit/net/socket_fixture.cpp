#include "tests/unit/net/socket_fixture.h"

#include <chrono>
#include <thread>

#include "platform/irq/interrupts.h"
#include "platform/stack/stack.h"

void SocketTest::SetUp() {
    platform.SetUp(true);
    InterruptsResetForTest();
    SockResetForTest();
    own = LoopbackOwnAddress();
    std::string cfg = "MY_IP=" + own + "\r\n";
    platform.WriteFile("OZNI.CFG", cfg.data(), cfg.size());
    ASSERT_EQ(SockStartup(), 0);
}

void SocketTest::TearDown() {
    EXPECT_EQ(SockSlotsInUse(), 0) << "a test left a descriptor in use";
    EXPECT_EQ(SockBlocksInUse(), 0) << "a test left a stack socket in use";
    EXPECT_EQ(StackListenersInUse(), 0) << "a host listening socket outlived its port";
    SockResetForTest();
    InterruptsResetForTest();
    platform.TearDown();
}

sockaddr_in SocketTest::Address(uint32_t addr, uint16_t port) const {
    sockaddr_in a = {};
    a.sin_family = AF_INET_FAMILY;
    a.sin_port = SockHtons(port);
    a.sin_addr = addr;
    return a;
}

int16_t SocketTest::Listener(uint16_t* port, int16_t backlog) {
    *port = LoopbackFreePort(Own());
    int16_t s = socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0);
    sockaddr_in a = Address(0, *port);
    EXPECT_EQ(bind(s, &a, sizeof a), 0) << SockErrno;
    EXPECT_EQ(listen(s, backlog), 0) << SockErrno;
    return s;
}

int16_t SocketTest::DatagramSocket(uint16_t* port) {
    *port = LoopbackFreePort(Own());
    int16_t s = socket(AF_INET_FAMILY, SOCK_DGRAM_TYPE, 0);
    sockaddr_in a = Address(0, *port);
    EXPECT_EQ(bind(s, &a, sizeof a), 0) << SockErrno;
    return s;
}

int16_t SocketTest::AcceptSoon(int16_t listener, int tries) {
    uint8_t on = 1, off = 0;
    ioctlsocket(listener, FIONBIO, &on);
    int16_t got = -1;
    for (int i = 0; i < tries && got < 0; ++i) {
        got = accept(listener, nullptr, nullptr);
        if (got < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ioctlsocket(listener, FIONBIO, &off);
    return got;
}
