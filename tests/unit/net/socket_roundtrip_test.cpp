// The main paths over real host sockets: a served stream connection and datagram round trips.
#include <cstring>
#include <string>

#include "platform/stack/stack.h"
#include "tests/unit/net/socket_fixture.h"

TEST_F(SocketTest, StreamConnectionIsAcceptedReadAndAnswered) {
    uint16_t port;
    // The listener must exist before the client connects. One blocking accept is enough below
    // because the client has already sent its request, and the layer hands over only a connection
    // that spoke.
    int16_t listener = Listener(&port);
    int client = LoopbackConnect(port, Own());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(LoopbackSend(client, "GET / HTTP/1.0\r\n\r\n"));

    sockaddr_in peer = {};
    // The length goes in as the room in the record and comes back as the bytes written, 16 both
    // times here.
    int16_t len = sizeof peer;
    int16_t s = accept(listener, &peer, &len);
    ASSERT_GT(s, 0) << SockErrno;
    EXPECT_EQ(len, 16);
    EXPECT_EQ(peer.sin_family, 2);
    EXPECT_EQ(peer.sin_addr, inet_addr("127.0.0.1"));
    EXPECT_NE(peer.sin_port, 0);

    char buf[64] = {};
    // 14 characters of request line and two CR LF pairs make 18. The buffer starts zeroed and is
    // longer than that, so the text compare finds its end.
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), 18);
    EXPECT_STREQ(buf, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(send(s, "HTTP/1.0 200 OK\r\n\r\nhi", 21, 0), 21);
    EXPECT_EQ(closesocket(s), 0);

    bool closed = false;
    EXPECT_EQ(LoopbackReceiveUntilClose(client, LOOPBACK_WAIT_MS, &closed), "HTTP/1.0 200 OK\r\n\r\nhi");
    EXPECT_TRUE(closed);
    LoopbackClose(client);
    EXPECT_EQ(closesocket(listener), 0);
}

// Both ends belong to the layer and run in this one thread. Connect can finish before accept is
// called because the host completes the handshake for a listening port.
TEST_F(SocketTest, OutgoingConnectionSendsAndReceives) {
    uint16_t port;
    int16_t listener = Listener(&port);
    int16_t out = socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0);
    sockaddr_in to = Address(OwnAddress(), port);
    ASSERT_EQ(connect(out, &to, sizeof to), 0) << SockErrno;
    EXPECT_EQ(send(out, "ping", 4, 0), 4);
    StackFlushAll();   // as the machine does before it waits; the listener hands over what spoke
    int16_t in = AcceptSoon(listener);
    ASSERT_GT(in, 0);
    char buf[8] = {};
    EXPECT_EQ(recv(in, buf, sizeof buf, 0), 4);
    EXPECT_STREQ(buf, "ping");
    EXPECT_EQ(closesocket(out), 0);
    EXPECT_EQ(closesocket(in), 0);
    EXPECT_EQ(closesocket(listener), 0);
}

TEST_F(SocketTest, DatagramRoundTripReportsSenderAndRepliesFromBoundPort) {
    uint16_t port;
    int16_t s = DatagramSocket(&port);
    int client = LoopbackUdpOpen(0, "127.0.0.1");
    ASSERT_GE(client, 0);
    ASSERT_TRUE(LoopbackUdpSend(client, port, "CVPGET x", Own()));

    char buf[64] = {};
    sockaddr_in from = {};
    int16_t fromlen = sizeof from;
    EXPECT_EQ(recvfrom(s, buf, sizeof buf, 0, &from, &fromlen), 8) << SockErrno;
    EXPECT_STREQ(buf, "CVPGET x");
    EXPECT_EQ(fromlen, 16);
    EXPECT_EQ(from.sin_addr, inet_addr("127.0.0.1"));
    // The record holds the port in network order, so it is swapped before the compare with the
    // client's port in host order.
    EXPECT_EQ(SockNtohs(from.sin_port), LoopbackLocalPort(client));

    // The reply goes to the record recvfrom filled in, so a wrong sender address or port would
    // also lose the reply.
    EXPECT_EQ(sendto(s, "0 1", 3, 0, &from, sizeof from), 3);
    char reply[16] = {};
    uint16_t replyPort = 0;
    EXPECT_EQ(LoopbackUdpReceive(client, reply, sizeof reply, LOOPBACK_WAIT_MS, &replyPort), 3);
    EXPECT_STREQ(reply, "0 1");
    EXPECT_EQ(replyPort, port) << "the reply must leave from the bound port";
    LoopbackClose(client);
    EXPECT_EQ(closesocket(s), 0);
}
