// Datagram sockets: the latest datagram, its sender, the limits, and replies from our port.
#include <string>

#include "tests/unit/net/socket_fixture.h"

namespace {

// One received datagram and where it came from.
struct Received {
    int16_t n;
    std::string text;
    uint16_t fromPort;
};

// Reads once, with len at most the 2048 bytes of buf. A failed read gives empty text, so callers
// can compare text without looking at n first. The port is turned into host order to match
// LoopbackLocalPort.
Received ReceiveFrom(int16_t s, int16_t len) {
    char buf[2048] = {};
    sockaddr_in from = {};
    int16_t fromlen = sizeof from;
    int16_t n = recvfrom(s, buf, len, 0, &from, &fromlen);
    return Received{n, n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(), SockNtohs(from.sin_port)};
}

}  // namespace

TEST_F(SocketTest, PartOfADatagramNotReadStaysForTheNextRead) {
    uint16_t port;
    int16_t s = DatagramSocket(&port);
    int a = LoopbackUdpOpen(0);
    int b = LoopbackUdpOpen(0);
    ASSERT_TRUE(LoopbackUdpSend(a, port, "0123456789", Own()));
    ASSERT_TRUE(LoopbackUdpSend(b, port, "second", Own()));
    // Both datagrams are already sent when the first read takes 4 of the 10 bytes. The second read
    // asks for 100 but gets only the 6 left over, because a read never runs on into the next
    // datagram.
    Received head = ReceiveFrom(s, 4);
    Received tail = ReceiveFrom(s, 100);
    Received next = ReceiveFrom(s, 100);
    EXPECT_EQ(head.text, "0123");
    EXPECT_EQ(tail.text, "456789");
    EXPECT_EQ(next.text, "second");
    EXPECT_EQ(head.fromPort, LoopbackLocalPort(a));
    EXPECT_EQ(next.fromPort, LoopbackLocalPort(b)) << "each datagram reports its own sender";
    LoopbackClose(a);
    LoopbackClose(b);
    EXPECT_EQ(closesocket(s), 0);
}

TEST_F(SocketTest, DatagramIsCutAtTheBlockBuffer) {
    uint16_t port;
    int16_t s = DatagramSocket(&port);
    int a = LoopbackUdpOpen(0);
    std::string big(1500, 'x');
    // Marks index 1023, the last byte that fits in 1024. Finding it at the end shows that the
    // front of the datagram was kept and the tail cut.
    big[1023] = 'E';
    ASSERT_TRUE(LoopbackUdpSend(a, port, big, Own()));
    // Asks for more than the datagram holds, so the cut cannot come from the caller's length.
    Received got = ReceiveFrom(s, 2000);
    EXPECT_EQ(got.n, 1024);
    EXPECT_EQ(got.text.back(), 'E');
    LoopbackClose(a);
    EXPECT_EQ(closesocket(s), 0);
}

TEST_F(SocketTest, DatagramReceiveWouldBlockTimesOutAndHonoursAShortRecord) {
    uint16_t port;
    int16_t s = DatagramSocket(&port);
    char buf[16];
    // Still a blocking socket here: an empty receive waits and ends in a time-out, while the same
    // call after FIONBIO fails at once with another code.
    EXPECT_EQ(recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr), -1);
    EXPECT_EQ(SockErrno, SOCK_ETIMEDOUT);
    uint8_t on = 1;
    ASSERT_EQ(ioctlsocket(s, FIONBIO, &on), 0);
    EXPECT_EQ(recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr), -1);
    EXPECT_EQ(SockErrno, SOCK_EWOULDBLOCK);

    int a = LoopbackUdpOpen(0);
    ASSERT_TRUE(LoopbackUdpSend(a, port, "hi", Own()));
    sockaddr_in from = {};
    // A marker: a record length of 12 is too short for a sender, so the data is delivered, the
    // length becomes 0 and the record must stay untouched.
    from.sin_port = 0x7777;
    int16_t fromlen = 12;
    int16_t n = -1;
    // The socket no longer blocks, so the test polls until the datagram has come through, with a
    // bound in case it never does.
    for (int i = 0; i < 200 && n < 0; ++i) n = recvfrom(s, buf, sizeof buf, 0, &from, &fromlen);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(fromlen, 0);
    EXPECT_EQ(from.sin_port, 0x7777);
    // Flags other than 0 are refused as an invalid argument, before the empty queue could give a
    // would-block error.
    EXPECT_EQ(recvfrom(s, buf, sizeof buf, 1, nullptr, nullptr), -1);
    EXPECT_EQ(SockErrno, SOCK_EINVAL);
    LoopbackClose(a);
    EXPECT_EQ(closesocket(s), 0);
}

TEST_F(SocketTest, SendtoFromAFreshSocketLeavesFromItsEphemeralPortAndHearsTheReply) {
    int peer = LoopbackUdpOpen(0, Own());
    uint16_t peerPort = LoopbackLocalPort(peer);
    int16_t s = socket(AF_INET_FAMILY, SOCK_DGRAM_TYPE, 0);
    sockaddr_in to = Address(OwnAddress(), peerPort);
    EXPECT_EQ(sendto(s, "CVPPING", 7, 0, &to, sizeof to), 7);
    // The socket was never bound, so sendto borrows a block for this one datagram and gives it
    // back. The port number stays with the socket, which is why the reply below can be sent to
    // 1024.
    EXPECT_EQ(SockBlocksInUse(), 0) << "the temporary path is closed";
    char buf[16] = {};
    uint16_t fromPort = 0;
    EXPECT_EQ(LoopbackUdpReceive(peer, buf, sizeof buf, LOOPBACK_WAIT_MS, &fromPort), 7);
    EXPECT_EQ(fromPort, 1024);

    // The first receive opens the socket towards any peer; then the reply arrives.
    uint8_t on = 1;
    ioctlsocket(s, FIONBIO, &on);
    sockaddr_in any = Address(0, 0);
    int16_t len = sizeof any;
    // Must run before the peer replies. Until this receive opens the port nothing listens on 1024,
    // and a reply sent earlier would be lost.
    EXPECT_EQ(recvfrom(s, buf, sizeof buf, 0, &any, &len), -1);
    EXPECT_EQ(SockErrno, SOCK_EWOULDBLOCK);
    ASSERT_TRUE(LoopbackUdpSend(peer, 1024, "0", Own()));
    int16_t n = -1;
    for (int i = 0; i < 200 && n < 0; ++i) {
        // Set again for each try, because recvfrom also writes to the length.
        len = sizeof any;
        n = recvfrom(s, buf, sizeof buf, 0, &any, &len);
    }
    EXPECT_EQ(n, 1);
    EXPECT_EQ(SockNtohs(any.sin_port), peerPort);
    LoopbackClose(peer);
    EXPECT_EQ(closesocket(s), 0);
}

TEST_F(SocketTest, SendtoFromAnOpenPortAnswersAsATemporaryPathWould) {
    uint16_t port;
    int16_t s = DatagramSocket(&port);
    int peer = LoopbackUdpOpen(0, Own());
    uint16_t peerPort = LoopbackLocalPort(peer);
    // The first three rows return 0 without an error, and only the last one may put a datagram on
    // the wire.
    struct Case {
        uint32_t addr;
        uint16_t port;
        int16_t len;
        int16_t result;
        const char* why;
    } cases[] = {
        {0, peerPort, 3, 0, "no address: nothing leaves"},
        {OwnAddress(), 0, 3, 0, "no port: nothing leaves"},
        {OwnAddress(), peerPort, 0, 0, "nothing to send"},
        {OwnAddress(), peerPort, 3, 3, "sent"},
    };
    for (const Case& c : cases) {
        sockaddr_in to = Address(c.addr, c.port);
        EXPECT_EQ(sendto(s, "abc", c.len, 0, &to, sizeof to), c.result) << c.why;
    }
    char buf[16] = {};
    uint16_t fromPort = 0;
    // One receive is enough to check the rows: an empty datagram from the third would have arrived
    // first and been read as 0 bytes.
    EXPECT_EQ(LoopbackUdpReceive(peer, buf, sizeof buf, LOOPBACK_WAIT_MS, &fromPort), 3);
    EXPECT_STREQ(buf, "abc");
    // The datagram leaves from the bound port, not from an ephemeral one.
    EXPECT_EQ(fromPort, port);

    // With every block taken there is none for the path, although the port is open.
    int16_t others[STACK_SOCKETS];
    int opened = 0;
    // Counts blocks in use rather than sockets opened, so it stops exactly when none is free. With
    // one block taken by each new socket, others cannot overflow.
    while (SockBlocksInUse() < STACK_SOCKETS) {
        uint16_t otherPort;
        others[opened++] = DatagramSocket(&otherPort);
    }
    sockaddr_in to = Address(OwnAddress(), peerPort);
    EXPECT_EQ(sendto(s, "abc", 3, 0, &to, sizeof to), -1);
    EXPECT_EQ(SockErrno, SOCK_ENOBUFS);
    for (int i = 0; i < opened; ++i) EXPECT_EQ(closesocket(others[i]), 0);
    // The same send works once blocks are free again, so the failure did no harm to the open
    // socket.
    EXPECT_EQ(sendto(s, "abc", 3, 0, &to, sizeof to), 3);
    LoopbackClose(peer);
    EXPECT_EQ(closesocket(s), 0);
}

TEST_F(SocketTest, SendtoChecksItsArguments) {
    int16_t stream = socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0);
    int16_t dgram = socket(AF_INET_FAMILY, SOCK_DGRAM_TYPE, 0);
    sockaddr_in to = Address(OwnAddress(), 9);
    // Each row breaks a single rule, so the error code tells which check refused it. A record
    // length of 15, for example, fails where 16 would pass.
    struct Case {
        int16_t s;
        int16_t flags;
        int16_t tolen;
        int16_t code;
    } cases[] = {
        {dgram, 1, 16, SOCK_EINVAL},    // flags must be 0
        {dgram, 0, 15, SOCK_EINVAL},    // the record is at least 16 bytes
        {stream, 0, 16, SOCK_EBADF},    // datagram sockets only
        {7, 0, 16, SOCK_EBADF},         // a free descriptor
        {12, 0, 16, SOCK_EBADF},        // past the table
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sendto(c.s, "x", 1, c.flags, &to, c.tolen), -1) << c.s;
        EXPECT_EQ(SockErrno, c.code) << c.s;
    }
    EXPECT_EQ(closesocket(stream), 0);
    EXPECT_EQ(closesocket(dgram), 0);
}
