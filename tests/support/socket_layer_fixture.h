// A started socket layer for a test, on a random own address of the loopback network (so this
// program's ports stay apart from other test programs'), over a PlatformFixture's drive C:.
// TearDown checks that every descriptor, stack socket and host listener is free again.
#pragma once
#include <cstdint>
#include <string>

#include "net/socket.h"
#include "tests/support/platform_fixture.h"

struct SocketLayerFixture {
    // Writes "OZNI.CFG" with MY_IP (and `extraConfig` lines) and starts the layer.
    void SetUp(PlatformFixture& platform, const std::string& extraConfig = "");
    void TearDown();

    // A socket bound to `port` of any local address; non-blocking when asked (as start-up opens
    // the listening and the datagram socket).
    static int16_t BoundSocket(int16_t type, uint16_t port, bool nonBlocking);
    static sockaddr_in Address(uint32_t addr, uint16_t port);

    std::string own;
};
