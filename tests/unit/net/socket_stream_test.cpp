// Stream sockets: the listen backlog, accept, receive limits, send and close.
#include <string>

#include "net/network_config.h"
#include "platform/bios/bios_clock.h"
#include "platform/irq/halt.h"
#include "platform/stack/stack.h"
#include "tests/unit/net/socket_fixture.h"

namespace {

// An error and an orderly end of the stream both come back as an empty string, so a test that must
// tell them apart calls recv itself. len must not exceed the 256 bytes of buf.
std::string Receive(int16_t s, int16_t len = 64) {
    char buf[256] = {};
    int16_t n = recv(s, buf, len, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The mode is a single byte that must be 0 or 1. A failed ASSERT leaves this helper only; the
// calling test runs on.
void SetNonBlocking(int16_t s, bool on) {
    uint8_t mode = on ? 1 : 0;
    ASSERT_EQ(ioctlsocket(s, FIONBIO, &mode), 0);
}

}  // namespace

TEST_F(SocketTest, ListenKeepsTwoPassiveChildrenAndNonBlockingAcceptWouldBlock) {
    uint16_t port;
    int16_t listener = Listener(&port);
    // The listener and its two pre-opened children each take a slot, but the listener has no block
    // of its own: 3 slots against 2 blocks.
    EXPECT_EQ(SockSlotsInUse(), 3);
    EXPECT_EQ(SockBlocksInUse(), 2);
    SetNonBlocking(listener, true);
    EXPECT_EQ(accept(listener, nullptr, nullptr), -1);
    EXPECT_EQ(SockErrno, SOCK_EWOULDBLOCK);
    EXPECT_EQ(closesocket(listener), 0);   // the children go with it
    EXPECT_EQ(SockSlotsInUse(), 0);
    EXPECT_EQ(SockBlocksInUse(), 0);
    EXPECT_LT(LoopbackConnect(port, Own(), 500), 0) << "nothing listens on the port any more";
}

TEST_F(SocketTest, ListenAndAcceptRefuseWrongStatesAndTypes) {
    int16_t created = socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0);
    int16_t datagram = socket(AF_INET_FAMILY, SOCK_DGRAM_TYPE, 0);
    sockaddr_in to = Address(inet_addr("127.0.0.1"), LoopbackFreePort());
    ASSERT_EQ(sendto(datagram, "x", 1, 0, &to, sizeof to), 1);   // bound by its ephemeral port, not open
    // The codes tell a stream socket in the wrong state (SOCK_EINVAL) from a type that can never
    // listen (SOCK_EOPNOTSUPP). Descriptors are given out lowest first from 1 and only two are
    // open here, so 8 is free.
    struct Case {
        int16_t s;
        int16_t listenCode;
        int16_t acceptCode;
    } cases[] = {
        {8, SOCK_EBADF, SOCK_EBADF},                  // a free descriptor
        {created, SOCK_EINVAL, SOCK_EINVAL},          // a stream socket that is not bound or listening
        {datagram, SOCK_EOPNOTSUPP, SOCK_EOPNOTSUPP}, // datagram sockets never listen
    };
    for (const Case& c : cases) {
        EXPECT_EQ(listen(c.s, 1), -1);
        EXPECT_EQ(SockErrno, c.listenCode) << "listen " << c.s;
        EXPECT_EQ(accept(c.s, nullptr, nullptr), -1);
        EXPECT_EQ(SockErrno, c.acceptCode) << "accept " << c.s;
    }
    EXPECT_EQ(closesocket(created), 0);
    EXPECT_EQ(closesocket(datagram), 0);
}

TEST_F(SocketTest, ThirdClientWaitsWithoutResetUntilAcceptRearmsTheBacklog) {
    uint16_t port;
    int16_t listener = Listener(&port);
    // Each client sends its own letter, 'a', 'b' or 'c'. That lets the listener hand the
    // connection over at all, and shows below that connections are accepted in the order they were
    // made.
    int clients[3];
    for (int i = 0; i < 3; ++i) {
        clients[i] = LoopbackConnect(port, Own());
        ASSERT_GE(clients[i], 0);
        ASSERT_TRUE(LoopbackSend(clients[i], std::string(1, static_cast<char>('a' + i))));
    }
    // Both children take a connection; the third waits in the host's queue, not reset.
    StackPoll();
    EXPECT_FALSE(LoopbackWasReset(clients[2], 100));
    int16_t served[3];
    // Two children can hold only the first two clients. The third gets in once an accept has put a
    // new child in place, so three successes in a row prove the re-arming.
    for (int i = 0; i < 3; ++i) {
        served[i] = AcceptSoon(listener);
        ASSERT_GT(served[i], 0) << "connection " << i;
        EXPECT_EQ(Receive(served[i]), std::string(1, static_cast<char>('a' + i)));
    }
    EXPECT_EQ(SockSlotsInUse(), 6);   // listener, two re-armed children, three connections
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(closesocket(served[i]), 0);
        LoopbackClose(clients[i]);
    }
    EXPECT_EQ(closesocket(listener), 0);
}

TEST_F(SocketTest, AcceptWithoutFreeDescriptorFailsAndFindsTheConnectionLater) {
    uint16_t port;
    int16_t listener = Listener(&port);
    int16_t fillers[8];
    for (int16_t& f : fillers) f = socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0);
    // The listener and its children hold 3 slots and the fillers 8, which fills the table of 11.
    // An accept needs one more, since two children stay armed beside the connection it hands out.
    ASSERT_EQ(SockSlotsInUse(), 11);
    int client = LoopbackConnect(port, Own());
    ASSERT_TRUE(LoopbackSend(client, "hello"));
    StackPoll();
    EXPECT_EQ(accept(listener, nullptr, nullptr), -1);
    EXPECT_EQ(SockErrno, SOCK_ENOSLOT);
    // One free slot is enough for the accept to succeed. The failed attempt must have left the
    // connection and its bytes untouched, or "hello" would not be read below.
    EXPECT_EQ(closesocket(fillers[0]), 0);
    int16_t s = AcceptSoon(listener);
    ASSERT_GT(s, 0);
    EXPECT_EQ(Receive(s), "hello");
    EXPECT_EQ(closesocket(s), 0);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(closesocket(fillers[i]), 0);
    LoopbackClose(client);
    EXPECT_EQ(closesocket(listener), 0);
}

TEST_F(SocketTest, AcceptWritesThePeerOnlyIntoALongEnoughRecord) {
    uint16_t port;
    int16_t listener = Listener(&port);
    int client = LoopbackConnect(port, Own());
    ASSERT_TRUE(LoopbackSend(client, "x"));   // only a connection that spoke is accepted
    sockaddr_in peer = {};
    // A marker value that is not zero, so that any write to the record would show.
    peer.sin_port = 0x5555;
    // One byte short of the 16-byte record. The accept still succeeds; it reports the skipped
    // address by setting the length to 0.
    int16_t len = 15;
    int16_t s = accept(listener, &peer, &len);
    ASSERT_GT(s, 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(peer.sin_port, 0x5555) << "a short record is left alone";
    EXPECT_EQ(closesocket(s), 0);
    LoopbackClose(client);
    EXPECT_EQ(closesocket(listener), 0);
}

// One connection served by the layer, with its host client. The client's first byte (only a
// connection that spoke is accepted) is read off, so each test starts with nothing waiting.
class ConnectionTest : public SocketTest {
protected:
    // If an ASSERT fails here, the test body is skipped but TearDown still runs, which is why the
    // members start at -1. The client must send before the accept, and the base set-up must come
    // before any socket call.
    void SetUp() override {
        SocketTest::SetUp();
        listener = Listener(&port);
        client = LoopbackConnect(port, Own());
        ASSERT_GE(client, 0);
        ASSERT_TRUE(LoopbackSend(client, "x"));
        s = accept(listener, nullptr, nullptr);
        ASSERT_GT(s, 0);
        char first;
        ASSERT_EQ(recv(s, &first, 1, 0), 1);
    }
    // A test that closes s or client itself sets the member to -1. Without that, s could by now
    // name another socket, because freed descriptors are given out again.
    void TearDown() override {
        if (s > 0) closesocket(s);
        LoopbackClose(client);
        closesocket(listener);
        SocketTest::TearDown();
    }
    uint16_t port = 0;
    int16_t listener = -1, s = -1;
    int client = -1;
};

TEST_F(ConnectionTest, BlockingReceiveGivesUpAfterTenSecondsOnTheTickClock) {
    uint32_t before = BiosTickCount();
    char buf[8];
    // The set-up read off the only byte sent, so this blocking call has nothing to return and must
    // run into its time limit.
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), -1);
    EXPECT_EQ(SockErrno, SOCK_ETIMEDOUT);
    // The tick clock runs at about 18.2 ticks a second: 10 * 18.2 = 182. The unsigned difference
    // counts only the ticks spent since the call began.
    EXPECT_GE(BiosTickCount() - before, 182u) << "ten seconds are 182 ticks";
}

TEST_F(ConnectionTest, NonBlockingReceiveWouldBlockAndLengthZeroReadsNothing) {
    SetNonBlocking(s, true);
    char buf[8];
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), -1);
    EXPECT_EQ(SockErrno, SOCK_EWOULDBLOCK);
    ASSERT_TRUE(LoopbackSend(client, "abc"));
    // Back to blocking, so that the read of "abc" waits for bytes still on their way instead of
    // failing.
    SetNonBlocking(s, false);
    // This 0 does not mean that the peer has closed, as it would for a read with a positive
    // length.
    EXPECT_EQ(recv(s, buf, 0, 0), 0);
    EXPECT_EQ(Receive(s), "abc") << "len 0 left the bytes where they were";
}

TEST_F(ConnectionTest, ReceiveReadsWhatIsThereThenZeroOnceThePeerClosed) {
    ASSERT_TRUE(LoopbackSend(client, "last words"));
    LoopbackClose(client);
    client = -1;
    // Of the 10 bytes sent, this takes 4 and leaves 6 for the next read. Bytes that arrived before
    // the peer's close stay readable; only then does recv return 0.
    EXPECT_EQ(Receive(s, 4), "last");
    EXPECT_EQ(Receive(s), " words");
    char buf[8];
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), 0);
    // Preset to 99 so that the check below proves the failing call still writes a 0.
    uint32_t waiting = 99;
    EXPECT_EQ(ioctlsocket(s, FIONREAD, &waiting), -1);
    EXPECT_EQ(SockErrno, SOCK_ENOTCONN);
    EXPECT_EQ(waiting, 0u);
}

TEST_F(ConnectionTest, FionreadCountsWaitingBytes) {
    ASSERT_TRUE(LoopbackSend(client, "12345"));
    uint32_t waiting = 0;
    // The bytes may take a while to arrive, so the count is asked for up to 200 times. Every call
    // must succeed, even while fewer than 5 bytes are there.
    for (int i = 0; i < 200 && waiting < 5; ++i) ASSERT_EQ(ioctlsocket(s, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 5u);
}

TEST_F(ConnectionTest, SendChecksFlagsAndStateAndFailsOnAResetPeer) {
    EXPECT_EQ(send(s, "x", 1, 1), -1);
    EXPECT_EQ(SockErrno, SOCK_EINVAL);
    // Sending nothing succeeds and also clears the error code left by the refused call before it.
    EXPECT_EQ(send(s, "x", 0, 0), 0);
    EXPECT_EQ(SockErrno, 0);
    // A stream socket that exists but was never connected gives SOCK_EPIPE; a descriptor that is
    // not in use, such as 10 below, gives SOCK_EBADF.
    int16_t created = socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0);
    EXPECT_EQ(send(created, "x", 1, 0), -1);
    EXPECT_EQ(SockErrno, SOCK_EPIPE);
    EXPECT_EQ(send(10, "x", 1, 0), -1);
    EXPECT_EQ(SockErrno, SOCK_EBADF);
    EXPECT_EQ(closesocket(created), 0);
    char buf[8];
    EXPECT_EQ(recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr), -1);
    EXPECT_EQ(SockErrno, SOCK_EBADF) << "recvfrom is for datagram sockets";

    // A peer that resets: a later send fails with 32 (the first may still be taken). The wait
    // makes the set-up's read an earlier one, whose reply's first write asks the host.
    CpuHalt();
    LoopbackAbort(client);
    client = -1;
    int16_t result = 0;
    // Stops at the first failure. Several tries are allowed because a send may only fill the
    // transmit buffer and succeed before the reset is noticed.
    for (int i = 0; i < 5 && result >= 0; ++i) result = send(s, "data", 4, 0);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(SockErrno, SOCK_EPIPE);
}

TEST_F(ConnectionTest, CloseReadsOffUnreadBytesSoThePeerSeesAnOrderlyClose) {
    ASSERT_TRUE(LoopbackSend(client, "request the server never reads"));
    // Waits until the request has really arrived. Closing a host socket with unread bytes normally
    // makes TCP send a reset, so the close has something to read off only if the bytes are there
    // first.
    for (int i = 0; i < 200; ++i) {
        uint32_t waiting = 0;
        ioctlsocket(s, FIONREAD, &waiting);
        if (waiting > 0) break;
    }
    EXPECT_EQ(send(s, "bye", 3, 0), 3);
    EXPECT_EQ(closesocket(s), 0);
    s = -1;
    // The two blocks left belong to the listener's children; the served connection had held a
    // third.
    EXPECT_EQ(SockBlocksInUse(), 2) << "the block is free at once";
    bool closed = false;
    EXPECT_EQ(LoopbackReceiveUntilClose(client, LOOPBACK_WAIT_MS, &closed), "bye");
    EXPECT_TRUE(closed);
    EXPECT_FALSE(LoopbackWasReset(client, 100)) << "a FIN, not a reset";
}

// The close skips the read-off only where a read just now left nothing behind it, or after the
// peer's FIN; whichever, the peer sees an orderly close.
TEST_F(ConnectionTest, CloseReadsOffWhatAReadLeftOrWhatCameAfterIt) {
    // With "GET" a read of 8 returns 3 bytes, a short read that shows nothing was left. With the
    // 14 bytes of "GET / and more" a read of 4 fills its buffer and leaves 10 behind.
    struct Row {
        const char* why;
        const char* sent;
        int16_t ask;         // what the server's read asks for
        bool waitThenMore;   // the machine waits after the read, then more bytes come
        bool peerCloses;     // the peer's FIN follows its bytes and is read
    } rows[] = {
        {"the read took all and asked for more: nothing is left", "GET", 8, false, false},
        {"the read filled its buffer: the rest is read off", "GET / and more", 4, false, false},
        {"bytes that came after a wait since the read are read off", "GET", 8, true, false},
        {"after the peer's FIN nothing can come", "GET", 8, false, true},
    };
    for (const Row& r : rows) {
        int peer = LoopbackConnect(port, Own());
        ASSERT_GE(peer, 0) << r.why;
        ASSERT_TRUE(LoopbackSend(peer, std::string(r.sent))) << r.why;
        // Only the sending side is shut, so the peer can still receive the "bye" sent to it later.
        if (r.peerCloses) LoopbackShutdownWrite(peer);
        int16_t served = accept(listener, nullptr, nullptr);
        ASSERT_GT(served, 0) << r.why;
        char buf[16];
        ASSERT_GT(recv(served, buf, r.ask, 0), 0) << r.why;
        if (r.peerCloses) {
            // The first read returned the data; this one returns 0 and so consumes the FIN before
            // the close.
            EXPECT_EQ(recv(served, buf, sizeof buf, 0), 0) << r.why;
        }
        if (r.waitThenMore) {
            // Time passes here, so the earlier short read no longer proves that nothing is waiting
            // and the close has to look again.
            CpuHalt();
            ASSERT_TRUE(LoopbackSend(peer, "more")) << r.why;
            uint32_t waiting = 0;
            // The close must meet bytes that have already arrived, so the test goes on only once
            // the count is above 0.
            for (int i = 0; i < 200 && waiting == 0; ++i) ioctlsocket(served, FIONREAD, &waiting);
            ASSERT_GT(waiting, 0u) << r.why;
        }
        EXPECT_EQ(send(served, "bye", 3, 0), 3) << r.why;
        EXPECT_EQ(closesocket(served), 0) << r.why;
        bool closed = false;
        EXPECT_EQ(LoopbackReceiveUntilClose(peer, LOOPBACK_WAIT_MS, &closed), "bye") << r.why;
        EXPECT_TRUE(closed) << r.why;
        // (A peer that closed first is closed either way once the FIN came; its state tells no
        // reset apart then.)
        if (!r.peerCloses) {
            EXPECT_FALSE(LoopbackWasReset(peer, 100)) << "a FIN, not a reset: " << r.why;
        }
        LoopbackClose(peer);
    }
}

TEST_F(ConnectionTest, ShutdownSendsWhatWasWrittenAndTheFinWhileReceivesGoOn) {
    EXPECT_EQ(send(s, "reply", 5, 0), 5);   // held by the stack until a flush point
    // The shutdown is itself a flush point: the 5 held bytes must leave before the FIN, or the
    // peer would see the end of the stream without them.
    EXPECT_EQ(shutdown(s, SOCK_SHUT_WR), 0);
    // The peer has the reply and the end of the stream before the connection is closed here.
    bool closed = false;
    EXPECT_EQ(LoopbackReceiveUntilClose(client, LOOPBACK_WAIT_MS, &closed), "reply");
    EXPECT_TRUE(closed);
    // What the peer still sends is read.
    ASSERT_TRUE(LoopbackSend(client, "late body"));
    EXPECT_EQ(Receive(s), "late body");
    // Nothing more can be sent; a second shutdown changes nothing.
    EXPECT_EQ(send(s, "more", 4, 0), -1);
    EXPECT_EQ(SockErrno, SOCK_EPIPE);
    // The non-blocking flag makes no difference: the error is still SOCK_EPIPE and not
    // SOCK_EWOULDBLOCK, since waiting would never help.
    EXPECT_EQ(send(s, "more", 4, SOCK_MSG_DONTWAIT), -1);
    EXPECT_EQ(SockErrno, SOCK_EPIPE);
    EXPECT_EQ(shutdown(s, SOCK_SHUT_WR), 0);
    // The peer's own close ends the receives.
    LoopbackShutdownWrite(client);
    char buf[8];
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), 0);
    EXPECT_EQ(closesocket(s), 0);
    s = -1;
}

TEST_F(ConnectionTest, ShutdownChecksItsArgumentsAndTheSocket) {
    int16_t created = socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0);
    int16_t datagram = socket(AF_INET_FAMILY, SOCK_DGRAM_TYPE, 0);
    int16_t child = -1;   // a pre-opened connection of the listener, still waiting for its peer
    // Finds a child by its refusal: of the descriptors not known here, a free one answers
    // SOCK_EBADF and an unconnected child SOCK_ENOTCONN. The scan starts at 1 because slot 0 is
    // never a descriptor.
    for (int16_t d = 1; d < SOCKET_SLOTS && child < 0; ++d)
        if (d != s && d != listener && d != created && d != datagram && shutdown(d, SOCK_SHUT_WR) == -1 &&
            SockErrno == SOCK_ENOTCONN)
            child = d;
    // Six sockets are open by now: the listener, its two children, s, created and datagram.
    // Descriptor 11, the last one, is therefore still free.
    const struct {
        const char* why;
        int16_t socket;
        int16_t how;
        int16_t code;
    } rows[] = {
        {"no descriptor", 0, SOCK_SHUT_WR, SOCK_EBADF},
        {"a free descriptor", 11, SOCK_SHUT_WR, SOCK_EBADF},
        {"a datagram socket", datagram, SOCK_SHUT_WR, SOCK_EBADF},
        {"a stream socket never connected", created, SOCK_SHUT_WR, SOCK_ENOTCONN},
        {"a listening socket", listener, SOCK_SHUT_WR, SOCK_ENOTCONN},
        {"a pre-opened child without its connection", child, SOCK_SHUT_WR, SOCK_ENOTCONN},
        {"the receiving side is not shut", s, SOCK_SHUT_RD, SOCK_EINVAL},
        {"nor both", s, SOCK_SHUT_RDWR, SOCK_EINVAL},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(shutdown(r.socket, r.how), -1) << r.why;
        EXPECT_EQ(SockErrno, r.code) << r.why;
    }
    EXPECT_EQ(send(s, "still open", 10, 0), 10) << "the refusals left the connection as it was";
    // A connection that the peer reset is found dead.
    CpuHalt();
    LoopbackAbort(client);
    client = -1;
    int16_t result = 0;
    // Sends until the layer has noticed the reset. The shutdown then reports SOCK_EPIPE, unlike
    // the SOCK_ENOTCONN of a socket that never had a connection.
    for (int i = 0; i < 5 && result >= 0; ++i) result = send(s, "data", 4, 0);
    EXPECT_EQ(shutdown(s, SOCK_SHUT_WR), -1);
    EXPECT_EQ(SockErrno, SOCK_EPIPE);
    EXPECT_EQ(closesocket(created), 0);
    EXPECT_EQ(closesocket(datagram), 0);
}

TEST_F(ConnectionTest, IoctlChecksCommandAndByte) {
    uint8_t two = 2;
    EXPECT_EQ(ioctlsocket(s, FIONBIO, &two), -1);
    EXPECT_EQ(SockErrno, SOCK_EINVAL);
    uint8_t on = 1;
    // Descriptor 9 is free, yet setting its mode succeeds; only an impossible descriptor such as 0
    // is refused. FIONREAD on the same descriptor does check the state and fails below.
    EXPECT_EQ(ioctlsocket(9, FIONBIO, &on), 0) << "FIONBIO does not look at the state";
    EXPECT_EQ(ioctlsocket(s, 0x1234, &on), -1);
    EXPECT_EQ(SockErrno, SOCK_EINVAL);
    EXPECT_EQ(ioctlsocket(0, FIONBIO, &on), -1);
    EXPECT_EQ(SockErrno, SOCK_EBADF);
    uint32_t waiting;
    EXPECT_EQ(ioctlsocket(9, FIONREAD, &waiting), -1);
    EXPECT_EQ(SockErrno, SOCK_EBADF);
}

TEST_F(SocketTest, RefusedConnectFreesItsBlockEveryTime) {
    uint16_t closedPort = LoopbackFreePort(Own());
    int16_t s = socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0);
    sockaddr_in to = Address(OwnAddress(), closedPort);
    // The same socket is used for every attempt. A refused connect must give its block back at
    // once, so the count is checked in each round and not just at the end.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(connect(s, &to, sizeof to), -1);
        EXPECT_EQ(SockErrno, SOCK_ECONNREFUSED);
        EXPECT_EQ(SockBlocksInUse(), 0);
    }
    sockaddr_in name = {};
    int16_t len = sizeof name;
    EXPECT_EQ(getsockname(s, &name, &len), 0) << "the slot stays bound with its port";
    // 1024 is the first ephemeral port. The first attempt takes it and the later ones keep it; a
    // new port for each of the 12 attempts would have ended at 1035.
    EXPECT_EQ(SockNtohs(name.sin_port), 1024);
    EXPECT_EQ(closesocket(s), 0);
}

TEST_F(SocketTest, ConnectChecksArgumentsAndAnOpenSocket) {
    uint16_t port;
    int16_t listener = Listener(&port);
    int16_t s = socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0);
    sockaddr_in to = Address(OwnAddress(), port);
    sockaddr_in wrongFamily = to;
    wrongFamily.sin_family = 1;
    EXPECT_EQ(connect(s, &wrongFamily, sizeof to), -1);
    EXPECT_EQ(SockErrno, SOCK_EAFNOSUPPORT);
    // The address record is 16 bytes long, so a length of 8 is refused although the address itself
    // is good.
    EXPECT_EQ(connect(s, &to, 8), -1);
    EXPECT_EQ(SockErrno, SOCK_EINVAL);
    ASSERT_EQ(connect(s, &to, sizeof to), 0);
    EXPECT_EQ(connect(s, &to, sizeof to), -1);
    EXPECT_EQ(SockErrno, SOCK_EISCONN);
    // Two blocks belong to the listener's side and one to s. A block kept by the refused second
    // connect would make it 4.
    EXPECT_EQ(SockBlocksInUse(), 3) << "the second connect gave its block back";
    ASSERT_EQ(send(s, "x", 1, 0), 1);   // the connection speaks, so the listener hands it over
    // The byte is held in the transmit buffer until a flush point. This sends it, so that the
    // accept below finds a connection that has spoken.
    StackFlushAll();
    int16_t in = AcceptSoon(listener);
    EXPECT_GT(in, 0);
    EXPECT_EQ(closesocket(in), 0);
    EXPECT_EQ(closesocket(s), 0);
    EXPECT_EQ(closesocket(listener), 0);
}

TEST_F(SocketTest, CloseOfAFreeDescriptorFailsAndGetsocknameChecksState) {
    EXPECT_EQ(closesocket(3), -1);
    EXPECT_EQ(SockErrno, SOCK_EBADF);
    EXPECT_EQ(closesocket(0), -1);
    EXPECT_EQ(SockErrno, SOCK_EBADF);
    int16_t s = socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0);
    sockaddr_in name = {};
    int16_t len = sizeof name;
    EXPECT_EQ(getsockname(s, &name, &len), -1) << "not bound yet";
    EXPECT_EQ(SockErrno, SOCK_EBADF);
    sockaddr_in a = Address(0, LoopbackFreePort(Own()));
    ASSERT_EQ(bind(s, &a, sizeof a), 0);
    // One byte less than the record needs. Unlike accept, which succeeds without the address,
    // getsockname fails; both set the length to 0.
    len = 15;
    EXPECT_EQ(getsockname(s, &name, &len), -1);
    EXPECT_EQ(SockErrno, SOCK_EINVAL);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(getsockname(s, nullptr, &len), -1);
    EXPECT_EQ(SockErrno, SOCK_EINVAL);
    EXPECT_EQ(closesocket(s), 0);
}

TEST_F(SocketTest, NamesAndDottedAddresses) {
    hostent* h = gethostbyname("10.1.2.3");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->h_length, 4);
    ASSERT_NE(h->h_addr_list, nullptr);
    ASSERT_NE(h->h_addr_list[0], nullptr);
    EXPECT_EQ(h->h_addr_list[1], nullptr);
    uint32_t addr;
    // Copied bytewise because the list holds char pointers, which promise no alignment for a
    // 32-bit read.
    memcpy(&addr, h->h_addr_list[0], 4);
    EXPECT_EQ(addr, inet_addr("10.1.2.3"));
    EXPECT_STREQ(inet_ntoa(inet_addr("192.168.0.254")), "192.168.0.254");
    // Failure is reported as 0 here, where the usual sockets call returns all bits set, so valid
    // means a result other than 0.
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"1.2.3.4", true},      // plain
        {"0.0.0.0", false},     // the address 0 reads as "not an address"
        {"1.2.3", false},       // three parts
        {"1.2.3.4.5", false},   // five parts
        {"256.1.1.1", false},   // a part over 255
        {"1.2.3.4 ", false},    // trailing text
        {"", false},            // empty
    };
    for (const Case& c : cases) EXPECT_EQ(inet_addr(c.text) != 0, c.valid) << c.text;
}

TEST_F(ConnectionTest, StackClosesAConnectionWithoutTrafficForTheInactivityTimeOut) {
    // 5 seconds * 18.2 ticks = 91. The steps below stay under that limit (80), restart the count
    // with traffic, reach 80 again and then pass it with 80 + 20 = 100.
    ApplyNetworkKey("INACTIVE", "5");   // 91 ticks
    ClockAdvanceTicks(80);
    StackPoll();
    ASSERT_TRUE(LoopbackSend(client, "still here"));
    EXPECT_EQ(Receive(s), "still here");
    ClockAdvanceTicks(80);
    StackPoll();   // 80 ticks since the last traffic: alive
    uint32_t waiting = 0;
    // Asking for the count is not traffic: if it restarted the time-out, the 20 ticks added next
    // would not be enough to close the connection.
    EXPECT_EQ(ioctlsocket(s, FIONREAD, &waiting), 0);
    ClockAdvanceTicks(20);
    StackPoll();
    char buf[8];
    // A connection closed by the time-out reads as a plain end of stream, just as after a peer's
    // close, and not as an error.
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), 0) << "the stack closed it";
    bool closed = false;
    LoopbackReceiveUntilClose(client, LOOPBACK_WAIT_MS, &closed);
    EXPECT_TRUE(closed);
}
