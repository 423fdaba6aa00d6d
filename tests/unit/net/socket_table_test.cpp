// Descriptors, ports, binding and the calls' argument checks.
#include "tests/unit/net/socket_fixture.h"
#include "platform/stack/stack.h"

TEST_F(SocketTest, DescriptorsStartAtOneAndTheTwelfthSocketFails) {
    int16_t got[11];
    for (int i = 0; i < 11; ++i) {
        got[i] = socket(AF_INET_FAMILY, i % 2 ? SOCK_DGRAM_TYPE : SOCK_STREAM_TYPE, 0);
        EXPECT_EQ(got[i], i + 1);
    }
    EXPECT_EQ(socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0), -1);
    EXPECT_EQ(SockErrno, SOCK_ENOSLOT);
    // The lowest free slot is reused.
    EXPECT_EQ(closesocket(got[4]), 0);
    EXPECT_EQ(socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0), 5);
    for (int16_t s : got) EXPECT_EQ(closesocket(s), 0);
}

TEST_F(SocketTest, SocketRefusesOtherFamiliesTypesAndProtocols) {
    struct Case {
        int16_t family, type, protocol;
    } cases[] = {
        {2, 2, 0},   // type 2 is not a datagram type here
        {2, -1, 0},  // no negative types
        {1, 0, 0},   // only the Internet family
        {2, 1, 17},  // protocol must be 0
    };
    for (const Case& c : cases) {
        SockErrno = 0;
        EXPECT_EQ(socket(c.family, c.type, c.protocol), -1);
        EXPECT_EQ(SockErrno, SOCK_EPROTONOSUPPORT);
    }
    EXPECT_EQ(SockSlotsInUse(), 0);
}

TEST_F(SocketTest, EphemeralPortsCountUpWrapAndSkipHeldPorts) {
    auto bindAny = [](int16_t type) {
        int16_t s = socket(AF_INET_FAMILY, type, 0);
        sockaddr_in a = Address(0, 0);
        EXPECT_EQ(bind(s, &a, sizeof a), 0) << SockErrno;
        return std::pair<int16_t, uint16_t>(s, SockNtohs(a.sin_port));
    };
    auto first = bindAny(SOCK_STREAM_TYPE);
    auto second = bindAny(SOCK_DGRAM_TYPE);
    EXPECT_EQ(first.second, 1024);
    EXPECT_EQ(second.second, 1025);
    // 1024 and 1025 stay held; an explicit bind of 1027 holds that one too.
    int16_t explicitSock = socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0);
    sockaddr_in a = Address(0, 1027);
    ASSERT_EQ(bind(explicitSock, &a, sizeof a), 0);

    SockSetNextEphemeralForTest(4999);
    auto last = bindAny(SOCK_DGRAM_TYPE);
    auto wrapped = bindAny(SOCK_DGRAM_TYPE);   // 1024 and 1025 are held
    auto next = bindAny(SOCK_STREAM_TYPE);     // 1027 is held: the scan restarts past it
    EXPECT_EQ(last.second, 4999);
    EXPECT_EQ(wrapped.second, 1026);
    EXPECT_EQ(next.second, 1028);
    for (int16_t s : {first.first, second.first, explicitSock, last.first, wrapped.first, next.first})
        EXPECT_EQ(closesocket(s), 0);
}

TEST_F(SocketTest, BindWithAddressZeroWritesTheOwnAddress) {
    int16_t s = socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0);
    uint16_t port = LoopbackFreePort(Own());
    sockaddr_in a = Address(0, port);
    ASSERT_EQ(bind(s, &a, sizeof a), 0);
    EXPECT_EQ(a.sin_addr, OwnAddress());
    EXPECT_EQ(SockNtohs(a.sin_port), port);

    sockaddr_in name = {};
    int16_t len = sizeof name;
    ASSERT_EQ(getsockname(s, &name, &len), 0);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(name.sin_family, 2);
    EXPECT_EQ(name.sin_addr, OwnAddress());
    EXPECT_EQ(SockNtohs(name.sin_port), port);
    EXPECT_EQ(closesocket(s), 0);
}

TEST_F(SocketTest, BindChecksDescriptorFamilyLengthAndState) {
    uint16_t port;
    int16_t listener = Listener(&port, 1);
    int16_t created = socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0);
    uint16_t udpPort;
    int16_t open = DatagramSocket(&udpPort);   // a bound datagram socket is open at once
    struct Case {
        int16_t s;
        uint16_t family;
        int16_t addrlen;
        int16_t code;
    } cases[] = {
        {0, 2, 16, SOCK_EBADF},              // slot 0 is never a descriptor
        {12, 2, 16, SOCK_EBADF},             // past the table
        {created, 3, 16, SOCK_EAFNOSUPPORT}, // family first
        {created, 2, 15, SOCK_EINVAL},       // the record is 16 bytes
        {open, 2, 16, SOCK_EINVAL},          // an open socket cannot be bound again
        {listener, 2, 16, SOCK_EBADF},       // nor a listening one
        {9, 2, 16, SOCK_EBADF},              // a free descriptor
    };
    for (const Case& c : cases) {
        sockaddr_in a = Address(0, LoopbackFreePort(Own()));
        a.sin_family = c.family;
        EXPECT_EQ(bind(c.s, &a, c.addrlen), -1) << "descriptor " << c.s;
        EXPECT_EQ(SockErrno, c.code) << "descriptor " << c.s;
    }
    for (int16_t s : {listener, created, open}) EXPECT_EQ(closesocket(s), 0);
}

TEST_F(SocketTest, StreamPortThatAnotherHostProgramListensOnFailsAtBind) {
    uint16_t port = LoopbackFreePort(Own());
    int other = LoopbackListen(port, Own());
    ASSERT_GE(other, 0);
    int16_t s = socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0);
    sockaddr_in a = Address(0, port);
    EXPECT_EQ(bind(s, &a, sizeof a), -1);
    EXPECT_EQ(SockErrno, SOCK_ECONNREFUSED);
    // The slot is as it was: once the other program has gone, the same bind works...
    LoopbackClose(other);
    a = Address(0, port);
    EXPECT_EQ(bind(s, &a, sizeof a), 0) << SockErrno;
    // ...and now the port is ours on the host until the socket is closed.
    EXPECT_LT(LoopbackListen(port, Own()), 0);
    EXPECT_EQ(closesocket(s), 0);
    int again = LoopbackListen(port, Own());
    EXPECT_GE(again, 0) << "the host port is let go once nothing holds it";
    LoopbackClose(again);
}
