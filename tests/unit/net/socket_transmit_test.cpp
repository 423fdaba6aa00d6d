// Stream sends through the stack's transmit buffer: what a reply's sends hold arrives whole and
// in order at the flush points (close, another connection's write, a read, the halt), and a
// connection that died shows on the next write or at the close.
#include <string>

#include "platform/irq/halt.h"
#include "platform/stack/stack.h"
#include "tests/unit/net/socket_fixture.h"

namespace {

// Bytes whose value depends on their offset, with a period (251) that divides neither 1024 nor
// the buffer: a piece sent twice, lost or out of place changes the text.
std::string Pattern(size_t n, size_t from = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + (from + i) % 251 % 75);
    return s;
}

// Sends text in pieces of at most `piece` bytes; false when a send did not take its piece.
bool SendInPieces(int16_t s, const std::string& text, size_t piece) {
    for (size_t at = 0; at < text.size(); at += piece) {
        size_t n = std::min(piece, text.size() - at);
        if (send(s, text.data() + at, static_cast<int16_t>(n), 0) != static_cast<int16_t>(n)) return false;
    }
    return true;
}

// Nothing has arrived at the host client (yet); the connection is still open.
bool Quiet(int client) {
    char c;
    return LoopbackReceive(client, &c, 1, 50) == -1;
}

std::string ReceiveExactly(int client, size_t n) {
    std::string got;
    char buf[4096];
    for (int i = 0; i < 1000 && got.size() < n; ++i) {
        int r = LoopbackReceive(client, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

}  // namespace

// Connections served by the layer, each with its host client.
class TransmitTest : public ServedConnectionsTest {};

TEST_F(TransmitTest, ReplyOfManySendsArrivesWholeAndInOrderAtTheClose) {
    struct Row {
        size_t length;
        size_t piece;
    } rows[] = {
        {1, 1},                                  // the smallest reply
        {1000, 1},                               // a thousand one-byte sends
        {STACK_TRANSMIT_BUFFER, 1024},           // exactly one buffer: held full until the close
        {STACK_TRANSMIT_BUFFER + 1, 1024},       // one byte over: a full buffer goes, one byte waits
        {50 * 1024 + 7, 1024},                   // the file case: several full buffers and a tail
        {40000, 333},                            // pieces that straddle every buffer boundary
    };
    for (const Row& r : rows) {
        Connect(0);
        std::string reply = Pattern(r.length);
        ASSERT_TRUE(SendInPieces(served[0], reply, r.piece)) << r.length;
        if (r.length <= static_cast<size_t>(STACK_TRANSMIT_BUFFER)) {
            EXPECT_TRUE(Quiet(clients[0])) << "a reply that fits the buffer waits for a flush point";
        }
        EXPECT_EQ(CloseAndReceive(0), reply) << r.length << " in pieces of " << r.piece;
        LoopbackClose(clients[0]);
        clients[0] = -1;
        EXPECT_TRUE(StackTransmitFree());
    }
}

TEST_F(TransmitTest, AnotherConnectionsWriteSendsWhatTheBufferHeldFirst) {
    Connect(0);
    Connect(1);
    ASSERT_EQ(send(served[0], "first reply", 11, 0), 11);
    ASSERT_TRUE(Quiet(clients[0]));
    ASSERT_EQ(send(served[1], "second", 6, 0), 6);
    EXPECT_EQ(ReceiveExactly(clients[0], 11), "first reply") << "sent while connection 0 stays open";
    EXPECT_TRUE(Quiet(clients[1])) << "the buffer now holds connection 1's bytes";
    // Connection 0 writes again: it takes the buffer back and connection 1's bytes leave.
    ASSERT_EQ(send(served[0], ", more", 6, 0), 6);
    EXPECT_EQ(ReceiveExactly(clients[1], 6), "second");
    EXPECT_EQ(CloseAndReceive(0), ", more");
    EXPECT_EQ(CloseAndReceive(1), "");
}

TEST_F(TransmitTest, WritesLargerThanTheBufferArriveInOrder) {
    const int16_t largest = 32767;
    struct Row {
        size_t heldBefore;   // bytes already in the buffer when the large write comes
    } rows[] = {
        {0},                                    // an empty buffer: whole buffers straight from the caller
        {100},                                  // the buffer is filled up and sent first
        {STACK_TRANSMIT_BUFFER - 1},            // one byte of room left
        {STACK_TRANSMIT_BUFFER},                // a full buffer waiting for more bytes
    };
    for (const Row& r : rows) {
        Connect(0);
        std::string reply = Pattern(r.heldBefore + largest);
        ASSERT_TRUE(SendInPieces(served[0], reply.substr(0, r.heldBefore), 4096));
        EXPECT_EQ(send(served[0], reply.data() + r.heldBefore, largest, 0), largest);
        std::string tail = Pattern(10, reply.size());
        EXPECT_EQ(send(served[0], tail.data(), 10, 0), 10);   // and what comes after it
        EXPECT_EQ(CloseAndReceive(0), reply + tail) << r.heldBefore << " held before";
        LoopbackClose(clients[0]);
        clients[0] = -1;
    }
}

TEST_F(SocketTest, AReadOfTheSameConnectionSendsItsHeldRequestFirst) {
    // An outgoing request/response exchange (the mail sender's): the host end is a fake server.
    int fake = LoopbackListen(LoopbackFreePort(Own()), Own());
    ASSERT_GE(fake, 0);
    uint16_t fakePort = LoopbackLocalPort(fake);
    struct Row {
        const char* how;
        bool useFionread;
    } rows[] = {
        {"recv", false},                 // a receive that finds nothing yet
        {"ioctlsocket FIONREAD", true},  // asking how much is waiting reads too
    };
    for (const Row& r : rows) {
        int16_t out = socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0);
        sockaddr_in to = Address(OwnAddress(), fakePort);
        ASSERT_EQ(connect(out, &to, sizeof to), 0) << SockErrno;
        int peer = LoopbackAccept(fake);
        ASSERT_GE(peer, 0);
        uint8_t on = 1;
        ASSERT_EQ(ioctlsocket(out, FIONBIO, &on), 0);
        ASSERT_EQ(send(out, "HELO here\r\n", 11, 0), 11);
        EXPECT_TRUE(Quiet(peer)) << r.how;
        char buf[32] = {};
        uint32_t waiting = 0;
        if (r.useFionread) {
            EXPECT_EQ(ioctlsocket(out, FIONREAD, &waiting), 0);
        } else {
            EXPECT_EQ(recv(out, buf, sizeof buf, 0), -1);
            EXPECT_EQ(SockErrno, SOCK_EWOULDBLOCK);
        }
        EXPECT_EQ(ReceiveExactly(peer, 11), "HELO here\r\n") << r.how;
        ASSERT_TRUE(LoopbackSend(peer, "250 ok\r\n"));
        int16_t n = -1;
        for (int i = 0; i < 200 && n < 0; ++i) n = recv(out, buf, sizeof buf, 0);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "250 ok\r\n") << r.how;
        EXPECT_EQ(closesocket(out), 0);
        LoopbackClose(peer);
    }
    LoopbackClose(fake);
}

TEST_F(TransmitTest, ADeadPeerShowsOnTheFollowingWrite) {
    struct Row {
        const char* why;
        bool waitAfterRead;      // the machine waited after the request was read
        bool writeBeforeReset;   // the reply's first bytes were taken while the peer was there
        bool haltBetween;        // the machine halted between the reset and the next write
        size_t nextWrite;        // bytes of the write that must fail
    } rows[] = {
        // The reset came before the reply to a request read earlier: the reply's first write
        // asks the host and fails.
        {"reset before the first write", true, false, false, 4},
        // The request was read just now, so its reply's first write asks nothing; the reset
        // shows when the bytes go to the host, here with a write of more than the buffer holds.
        {"reset right after the request was read", false, false, false, STACK_TRANSMIT_BUFFER + 1},
        // The held bytes went out at the halt and failed there: the next write fails at once.
        {"send at the halt failed", false, true, true, 4},
        // No halt: the write that fills the buffer sends it and fails.
        {"full buffer sent to a reset peer", false, true, false, STACK_TRANSMIT_BUFFER},
    };
    for (const Row& r : rows) {
        Connect(0);
        if (r.waitAfterRead) CpuHalt();
        if (r.writeBeforeReset) {
            ASSERT_EQ(send(served[0], "head", 4, 0), 4) << r.why;
        }
        LoopbackAbort(clients[0]);
        clients[0] = -1;
        if (r.haltBetween) StackFlushAll();
        std::string next = Pattern(r.nextWrite);
        EXPECT_EQ(send(served[0], next.data(), static_cast<int16_t>(next.size()), 0), -1) << r.why;
        EXPECT_EQ(SockErrno, SOCK_EPIPE) << r.why;
        EXPECT_TRUE(StackTransmitFree()) << "a dead connection's bytes are dropped: " << r.why;
        EXPECT_EQ(send(served[0], "x", 1, 0), -1) << "and it stays dead: " << r.why;
        EXPECT_EQ(closesocket(served[0]), 0);
        served[0] = -1;
    }
}

// The stack's own close reports whether what the block held reached the host.
TEST_F(SocketTest, StackCloseTellsWhetherTheHeldBytesWereDelivered) {
    int fake = LoopbackListen(LoopbackFreePort(Own()), Own());
    ASSERT_GE(fake, 0);
    struct Row {
        bool peerResets;
        bool delivered;
    } rows[] = {
        {false, true},   // a peer that is there gets the bytes with the FIN
        {true, false},   // a reset peer: the close finds the connection dead
    };
    for (const Row& r : rows) {
        StackSocket block;
        ASSERT_TRUE(StackTcpOpen(&block, 0, OwnAddress(), LoopbackLocalPort(fake)));
        int peer = LoopbackAccept(fake);
        ASSERT_GE(peer, 0);
        EXPECT_EQ(StackWrite(&block, "held", 4), 4);
        if (r.peerResets) LoopbackAbort(peer);
        EXPECT_EQ(StackClose(&block), r.delivered) << "peer resets " << r.peerResets;
        EXPECT_EQ(block.kind, STACK_BLOCK_FREE);
        EXPECT_TRUE(StackTransmitFree());
        if (!r.peerResets) {
            bool closed = false;
            EXPECT_EQ(LoopbackReceiveUntilClose(peer, LOOPBACK_WAIT_MS, &closed), "held");
            EXPECT_TRUE(closed);
            LoopbackClose(peer);
        }
    }
    LoopbackClose(fake);
}
