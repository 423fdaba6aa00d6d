/*
 * Brings up the platform and the socket layer for each socket test, and gives the tests helpers
 * that open, accept and drop loopback connections. The layer is set up on top of the platform and
 * taken down before it. The served-connections fixture adds a listener and keeps both ends of two
 * connections by index, where -1 marks an end that is closed.
 */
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
    // Without blocking, each accept returns at once and the 5 ms sleeps set the pace. Blocking
    // mode is restored afterwards, even when no connection came.
    ioctlsocket(listener, FIONBIO, &on);
    int16_t got = -1;
    for (int i = 0; i < tries && got < 0; ++i) {
        got = accept(listener, nullptr, nullptr);
        if (got < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ioctlsocket(listener, FIONBIO, &off);
    return got;
}

void ServedConnectionsTest::SetUp() {
    SocketTest::SetUp();
    listener = Listener(&port);
}

void ServedConnectionsTest::TearDown() {
    // Connections go first, because the base teardown checks that none still holds the transmit
    // buffer.
    for (int i = 0; i < 2; ++i) Drop(i);
    closesocket(listener);
    SocketTest::TearDown();
}

void ServedConnectionsTest::Connect(int i, int receiveBuffer) {
    clients[i] = LoopbackConnect(port, Own(), LOOPBACK_WAIT_MS, receiveBuffer);
    ASSERT_GE(clients[i], 0);
    // The client must speak before the accept, which offers only connections whose first bytes or
    // FIN arrived. The read below takes these 3 bytes away again, so tests start with no input
    // waiting.
    ASSERT_TRUE(LoopbackSend(clients[i], "GET"));
    served[i] = AcceptSoon(listener);
    ASSERT_GT(served[i], 0);
    char request[8];
    ASSERT_EQ(recv(served[i], request, sizeof request, 0), 3);
}

void ServedConnectionsTest::Drop(int i) {
    if (served[i] > 0) closesocket(served[i]);
    if (clients[i] >= 0) LoopbackClose(clients[i]);
    served[i] = -1;
    clients[i] = -1;
}

std::string ServedConnectionsTest::CloseAndReceive(int i) {
    EXPECT_EQ(closesocket(served[i]), 0);
    // Keeps Drop from closing the descriptor a second time; the client end stays open until then.
    served[i] = -1;
    bool closed = false;
    std::string got = LoopbackReceiveUntilClose(clients[i], LOOPBACK_WAIT_MS, &closed);
    EXPECT_TRUE(closed);
    return got;
}
