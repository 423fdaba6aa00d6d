// A server for CVP tests: the socket layer started on a random own address of the loopback
// network, a listening socket and a CVP datagram socket on free ports, the store on a buffer of
// the test's own, and real server passes. The lift model is started once and its variables are
// removed again, so the passes run over a store that holds only what the test puts in it.
// At the end every watch record, descriptor and stack socket must be free.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include "net/socket.h"
#include "tests/support/loopback_client.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/socket_layer_fixture.h"
#include "tests/support/store_fixture.h"

// A CVP reply body: CR LF, the code, the optional "val=" line, CR LF (a whole datagram reply).
inline std::string Body(const char* code, const char* value = nullptr) {
    std::string b = std::string("\r\n") + code + "\r\n";
    if (value != nullptr) b += std::string("val=") + value + "\r\n";
    return b + "\r\n";
}

class CvpServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // One server pass: a connection, a datagram, the watch timers.
    void Pass();
    // A request over a fresh connection, served by one pass; the reply up to the close.
    std::string Tcp(const std::string& request);
    // A request by datagram from the client socket (a fresh one when -1), served by one pass;
    // the reply datagram, or "(none)" when none came within waitMs.
    std::string Udp(const std::string& request, int client = -1, int waitMs = LOOPBACK_WAIT_MS);
    // One datagram that has arrived at the client socket, or "(none)" (the server sends inside
    // the pass, so a datagram sent is there already).
    std::string Datagram(int client, int waitMs = 50);
    // Exactly n bytes from a connection (or what came before the wait ran out).
    std::string Receive(int fd, size_t n);
    // The TCP reply header before a CVP body.
    static std::string TcpReply(const std::string& body);

    // Moves the test clock on by whole ticks.
    void Ticks(uint32_t n) { ClockAdvanceTicks(n); }

    PlatformFixture platform;
    SocketLayerFixture layer;
    StoreBuffer store;
    std::string own;
    uint16_t httpPort = 0;
    uint16_t cvpPort = 0;
};
