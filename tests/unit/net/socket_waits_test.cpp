// What bounds the waits of a stream connection: the receive deadline (FIORCVDEADLINE), the send
// that never waits (SOCK_MSG_DONTWAIT), and the send that a peer takes nothing of.
#include <string>

#include "platform/bios/bios_clock.h"
#include "platform/stack/stack.h"
#include "tests/unit/net/socket_fixture.h"

namespace {

constexpr int SMALL_WINDOW = 4096;        // a client's receive buffer that fills at once
constexpr int16_t PIECE = 16384;          // a send of this many bytes, up to FILL_TRIES times,
constexpr int FILL_TRIES = 4096;          // fills any host's buffers (64 MiB)
constexpr uint32_t TEN_SECONDS = 182;     // ticks

const std::string PIECE_BYTES(PIECE, 'p');

}  // namespace

// Connections served by the layer, each with its host client; a client may read little.
class WaitsTest : public ServedConnectionsTest {
protected:
    // Sends pieces without waiting until one is refused: the count of pieces taken, or -1 when
    // none was refused within FILL_TRIES.
    int FillWithoutWaiting(int i) {
        for (int n = 0; n < FILL_TRIES; ++n)
            if (send(served[i], PIECE_BYTES.data(), PIECE, SOCK_MSG_DONTWAIT) != PIECE) return n;
        return -1;
    }
    std::string ReceiveSome(int i, size_t n) {
        std::string got;
        char buf[256];
        for (int tries = 0; tries < 100 && got.size() < n; ++tries) {
            int r = LoopbackReceive(clients[i], buf, std::min(sizeof buf, n - got.size()));
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }
};

TEST_F(WaitsTest, ReceiveDeadlineBoundsEveryLaterReceiveUntilCleared) {
    Connect(0);
    char buf[8];
    uint16_t seconds = 3;
    ASSERT_EQ(ioctlsocket(served[0], FIORCVDEADLINE, &seconds), 0);
    uint32_t start = BiosTickCount();
    EXPECT_EQ(recv(served[0], buf, sizeof buf, 0), -1);
    EXPECT_EQ(SockErrno, SOCK_ETIMEDOUT);
    uint32_t waited = BiosTickCount() - start;
    EXPECT_GE(waited, 54u) << "three seconds are 54 ticks";
    EXPECT_LT(waited, TEN_SECONDS) << "the deadline, not the receive limit, ended the wait";
    // Past the deadline bytes that are there are still read; a receive that would wait fails at once.
    ASSERT_TRUE(LoopbackSend(clients[0], "ab"));
    for (int i = 0; i < 200; ++i) {
        uint32_t waiting = 0;
        if (ioctlsocket(served[0], FIONREAD, &waiting) == 0 && waiting == 2) break;
    }
    EXPECT_EQ(recv(served[0], buf, sizeof buf, 0), 2);
    start = BiosTickCount();
    EXPECT_EQ(recv(served[0], buf, sizeof buf, 0), -1);
    EXPECT_EQ(SockErrno, SOCK_ETIMEDOUT);
    EXPECT_LE(BiosTickCount() - start, 1u);
    // Cleared: each receive has its own ten seconds again.
    seconds = 0;
    ASSERT_EQ(ioctlsocket(served[0], FIORCVDEADLINE, &seconds), 0);
    start = BiosTickCount();
    EXPECT_EQ(recv(served[0], buf, sizeof buf, 0), -1);
    EXPECT_GE(BiosTickCount() - start, TEN_SECONDS);
}

TEST_F(WaitsTest, SendWithoutWaitingLeavesAtOnceBehindTheConnectionsHeldBytes) {
    Connect(0);
    ASSERT_EQ(send(served[0], "held ", 5, 0), 5);   // kept in the transmit buffer
    EXPECT_EQ(send(served[0], "now", 3, SOCK_MSG_DONTWAIT), 3);
    EXPECT_TRUE(StackTransmitFree()) << "nothing stays held behind a send that does not wait";
    EXPECT_EQ(ReceiveSome(0, 8), "held now") << "arrived while the connection stays open";
    EXPECT_EQ(send(served[0], "x", 0, SOCK_MSG_DONTWAIT), 0);
    EXPECT_EQ(send(served[0], "x", 1, SOCK_MSG_DONTWAIT | 1), -1);
    EXPECT_EQ(SockErrno, SOCK_EINVAL) << "no other flag goes with it";
}

TEST_F(WaitsTest, SendWithoutWaitingFailsOnAFullWindowAndOnAResetPeer) {
    Connect(0, SMALL_WINDOW);
    int taken = FillWithoutWaiting(0);
    EXPECT_GE(taken, 0) << "a client that never reads refuses bytes at last";
    EXPECT_EQ(SockErrno, SOCK_EWOULDBLOCK);
    Connect(1);
    LoopbackAbort(clients[1]);
    clients[1] = -1;
    int16_t result = 0;
    for (int i = 0; i < 5 && result >= 0; ++i) result = send(served[1], "data", 4, SOCK_MSG_DONTWAIT);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(SockErrno, SOCK_EPIPE);
}

TEST_F(WaitsTest, SendWithoutWaitingLeavesAnotherConnectionsHeldBytesAlone) {
    // Connection 0's client reads nothing: its host buffers are full and the transmit buffer
    // holds a write for it, which could only leave by waiting.
    Connect(0, SMALL_WINDOW);
    Connect(1);
    ASSERT_GE(FillWithoutWaiting(0), 0);
    ASSERT_EQ(send(served[0], "tail", 4, 0), 4);
    ASSERT_FALSE(StackTransmitFree());
    uint32_t start = BiosTickCount();
    EXPECT_EQ(send(served[1], "change", 6, SOCK_MSG_DONTWAIT), 6);
    EXPECT_EQ(BiosTickCount(), start) << "the send did not wait";
    EXPECT_FALSE(StackTransmitFree()) << "connection 0's bytes are still held";
    EXPECT_EQ(ReceiveSome(1, 6), "change");
}

TEST_F(WaitsTest, ASendThatThePeerTakesNothingOfFailsAfterTenSecondsAndResetsTheConnection) {
    Connect(0, SMALL_WINDOW);
    uint32_t lastTaken = BiosTickCount();
    int16_t result = 0;
    for (int n = 0; n < FILL_TRIES && result >= 0; ++n) {
        result = send(served[0], PIECE_BYTES.data(), PIECE, 0);
        if (result == PIECE) lastTaken = BiosTickCount();
    }
    ASSERT_EQ(result, -1) << "a write to a client that never reads must end";
    EXPECT_EQ(SockErrno, SOCK_EPIPE);
    EXPECT_GE(BiosTickCount() - lastTaken, TEN_SECONDS);
    EXPECT_TRUE(StackTransmitFree());
    EXPECT_TRUE(LoopbackWasReset(clients[0]));
    EXPECT_EQ(send(served[0], "x", 1, 0), -1) << "the connection stays dead";
    EXPECT_EQ(closesocket(served[0]), 0);
    served[0] = -1;
}
