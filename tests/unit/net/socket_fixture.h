// A started socket layer for a test: drive C: with an "OZNI.CFG" naming an own address on the
// loopback network, the manual clock with auto-advance (so the 10-second limits pass at once),
// and the check that every slot, block and host listening socket is free again afterwards.
//
// The own address is a random 127.x.y.z so that ephemeral ports (1024 upwards) held by this test
// program do not meet those of another test program running at the same time.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "net/socket.h"
#include "tests/support/loopback_client.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/socket_layer_fixture.h"

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A stream socket bound to a free port of the own address and listening (backlog 2).
    int16_t Listener(uint16_t* port, int16_t backlog = 2);
    // A datagram socket bound to a free port.
    int16_t DatagramSocket(uint16_t* port);
    // The own address as dotted text and in network order.
    const char* Own() const { return layer.own.c_str(); }
    uint32_t OwnAddress() const { return inet_addr(layer.own.c_str()); }
    static sockaddr_in Address(uint32_t addr, uint16_t port) { return SocketLayerFixture::Address(addr, port); }
    // accept on a blocking listener, bounded: polls non-blocking up to `tries` times.
    int16_t AcceptSoon(int16_t listener, int tries = 200);

    PlatformFixture platform;
    SocketLayerFixture layer;
};

// Two connections served by the layer, each with its host client, accepted from one listener.
class ServedConnectionsTest : public SocketTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Connection i: its client (with this receive buffer, 0 for the host's default) connects and
    // sends its request, the layer accepts and reads it.
    void Connect(int i, int receiveBuffer = 0);
    // Closes connection i at both ends.
    void Drop(int i);
    // Closes connection i here and returns what its client received up to the close.
    std::string CloseAndReceive(int i);

    uint16_t port = 0;
    int16_t listener = -1;
    int16_t served[2] = {-1, -1};
    int clients[2] = {-1, -1};
};
