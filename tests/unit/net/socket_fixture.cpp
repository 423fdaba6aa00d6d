#include "tests/unit/net/socket_fixture.h"

#include <chrono>
#include <thread>

#include "platform/irq/interrupts.h"
#include "platform/stack/stack.h"

void SocketTest::SetUp() {
    platform.SetUp(true);
    layer.SetUp(platform);
}

void SocketTest::TearDown() {
    EXPECT_TRUE(StackTransmitFree()) << "the transmit buffer outlived its connection";
    layer.TearDown();
    platform.TearDown();
}

int16_t SocketTest::Listener(uint16_t* port, int16_t backlog) {
    *port = LoopbackFreePort(Own());
    int16_t s = SocketLayerFixture::BoundSocket(SOCK_STREAM_TYPE, *port, false);
    EXPECT_EQ(listen(s, backlog), 0) << SockErrno;
    return s;
}

int16_t SocketTest::DatagramSocket(uint16_t* port) {
    *port = LoopbackFreePort(Own());
    return SocketLayerFixture::BoundSocket(SOCK_DGRAM_TYPE, *port, false);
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
