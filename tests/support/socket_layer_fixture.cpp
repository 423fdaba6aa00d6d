/*
 * Starts the socket layer for one test and checks afterwards that nothing in it is still held.
 * SetUp resets interrupts and sockets, writes the configuration file and starts the layer last;
 * the PlatformFixture must already be set up, as the file goes to its directory.
 */
#include "tests/support/socket_layer_fixture.h"

#include <gtest/gtest.h>

#include "platform/irq/interrupts.h"
#include "platform/stack/stack.h"
#include "tests/support/loopback_client.h"

void SocketLayerFixture::SetUp(PlatformFixture& platform, const std::string& extraConfig) {
    InterruptsResetForTest();
    SockResetForTest();
    own = LoopbackOwnAddress();
    std::string cfg = "MY_IP=" + own + "\r\n" + extraConfig;
    platform.WriteFile("OZNI.CFG", cfg.data(), cfg.size());
    ASSERT_EQ(SockStartup(), 0);
}

void SocketLayerFixture::TearDown() {
    EXPECT_EQ(SockSlotsInUse(), 0) << "a test left a descriptor in use";
    EXPECT_EQ(SockBlocksInUse(), 0) << "a test left a stack socket in use";
    EXPECT_EQ(StackListenersInUse(), 0) << "a host listening socket outlived its port";
    SockResetForTest();
    InterruptsResetForTest();
}

sockaddr_in SocketLayerFixture::Address(uint32_t addr, uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET_FAMILY;
    a.sin_port = SockHtons(port);
    a.sin_addr = addr;
    return a;
}

int16_t SocketLayerFixture::BoundSocket(int16_t type, uint16_t port, bool nonBlocking) {
    int16_t s = socket(AF_INET_FAMILY, type, 0);
    sockaddr_in a = Address(0, port);
    // EXPECT, because GoogleTest's ASSERT macros cannot stand in a function that returns a value:
    // a failed bind is reported and the socket still returned.
    EXPECT_EQ(bind(s, &a, sizeof a), 0) << SockErrno;
    uint8_t on = nonBlocking ? 1 : 0;
    ioctlsocket(s, FIONBIO, &on);
    return s;
}
