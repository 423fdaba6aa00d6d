// Connections that have not spoken: accept offers only a connection whose first bytes or FIN
// arrived; silent ones are held by the stack, closed after ten seconds on the tick clock or when
// a newer connection needs the room of the oldest, and end the idle wait when they speak.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/bios/bios_clock.h"
#include "platform/irq/halt.h"
#include "platform/stack/stack.h"
#include "tests/unit/net/socket_fixture.h"

namespace {

constexpr uint32_t TEN_SECONDS = 182;   // ticks
constexpr int ARRIVALS = 128;           // silent connections the stack keeps

// The server closed the connection in order, without a byte and without a reset.
bool ClosedQuietly(int client) {
    bool closed = false;
    std::string got = LoopbackReceiveUntilClose(client, LOOPBACK_WAIT_MS, &closed);
    return closed && got.empty();
}

bool StillOpen(int client) {
    char c;
    return LoopbackReceive(client, &c, 1, 20) == -1;
}

}  // namespace

class ArrivalsTest : public SocketTest {
protected:
    void SetUp() override {
        SocketTest::SetUp();
        listener = Listener(&port);
        uint8_t on = 1;
        ASSERT_EQ(ioctlsocket(listener, FIONBIO, &on), 0);
    }
    void TearDown() override {
        for (int fd : clients) LoopbackClose(fd);
        closesocket(listener);
        EXPECT_EQ(StackArrivalsWaiting(), 0) << "the listener's close drops what it held";
        SocketTest::TearDown();
    }
    int Client(const std::string& request = "") {
        int fd = LoopbackConnect(port, Own());
        EXPECT_GE(fd, 0);
        if (!request.empty()) {
            EXPECT_TRUE(LoopbackSend(fd, request));
        }
        clients.push_back(fd);
        return fd;
    }
    // The first bytes of the next accepted connection (it is closed then), "" for a FIN alone,
    // "(none)" when accept offered nothing within a bounded wait.
    std::string AcceptAndRead(int16_t most = 64) {
        int16_t s = AcceptSoon();
        if (s < 0) return "(none)";
        char buf[64];
        int16_t n = recv(s, buf, most, 0);
        closesocket(s);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    int16_t AcceptSoon() {
        int16_t s = -1;
        for (int i = 0; i < 100 && s < 0; ++i) {
            s = accept(listener, nullptr, nullptr);
            if (s < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return s;
    }
    uint16_t port = 0;
    int16_t listener = -1;
    std::vector<int> clients;
};

TEST_F(ArrivalsTest, OnlyAConnectionThatSpokeIsAccepted) {
    int silent = Client();
    StackPoll();
    Client("GET /");                               // came later, but spoke
    EXPECT_EQ(AcceptAndRead(), "GET /");
    EXPECT_EQ(accept(listener, nullptr, nullptr), -1) << "the silent one is not offered";
    EXPECT_EQ(SockErrno, SOCK_EWOULDBLOCK);
    ASSERT_TRUE(LoopbackSend(silent, "late"));
    EXPECT_EQ(AcceptAndRead(), "late");
    // A FIN without a byte is offered too, and reads as the peer's close.
    int leaving = Client();
    LoopbackShutdownWrite(leaving);
    EXPECT_EQ(AcceptAndRead(), "");
    EXPECT_TRUE(ClosedQuietly(leaving));
}

TEST_F(ArrivalsTest, ASilentConnectionIsClosedAfterTenSecondsOnTheTickClock) {
    int silent = Client();
    StackPoll();   // the stack takes it off the host's queue
    ASSERT_EQ(StackArrivalsWaiting(), 1);
    ClockAdvanceTicks(TEN_SECONDS - 1);
    StackPoll();
    EXPECT_TRUE(StillOpen(silent));
    ClockAdvanceTicks(1);
    StackPoll();
    EXPECT_EQ(StackArrivalsWaiting(), 0);
    EXPECT_TRUE(ClosedQuietly(silent));
    EXPECT_EQ(accept(listener, nullptr, nullptr), -1) << "closed without being offered";
    EXPECT_EQ(SockErrno, SOCK_EWOULDBLOCK);
}

TEST_F(ArrivalsTest, MoreSilentConnectionsThanTheStackKeepsNeverStarveAClientThatSpeaks) {
    const int extra = 10;
    for (int i = 0; i < ARRIVALS + extra; ++i) {
        Client();
        StackPoll();   // as the passes of a running server take them off the host's queue
    }
    EXPECT_EQ(StackArrivalsWaiting(), ARRIVALS);
    Client("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(AcceptAndRead(), "GET / HTTP/1.0\r\n\r\n");
    // The oldest silent ones made room, one for each newer connection; the rest are kept.
    for (int i = 0; i <= extra; ++i) EXPECT_TRUE(ClosedQuietly(clients[i])) << "silent client " << i;
    EXPECT_TRUE(StillOpen(clients[extra + 1]));
    EXPECT_TRUE(StillOpen(clients[ARRIVALS + extra - 1]));
}

TEST_F(ArrivalsTest, TheIdleWaitEndsWhenASilentConnectionSpeaksAndOnlyThen) {
    int silent = Client();
    StackPoll();
    ASSERT_EQ(StackArrivalsWaiting(), 1);
    // The auto-advancing clock moves one tick for each wait that nothing ended.
    uint32_t before = BiosTickCount();
    for (int i = 0; i < 3; ++i) CpuHalt();
    EXPECT_EQ(BiosTickCount(), before + 3) << "a silent connection does not wake the wait";
    ASSERT_TRUE(LoopbackSend(silent, "x"));   // on loopback the byte is there when send returns
    before = BiosTickCount();
    CpuHalt();
    EXPECT_EQ(BiosTickCount(), before) << "its first byte ends the wait";
    EXPECT_EQ(AcceptAndRead(), "x");
}

TEST_F(ArrivalsTest, ConnectionsAreAcceptedInTheOrderTheySpokeWhicheverChildTakesThem) {
    // Accepts re-arm children in descriptor slots freed by earlier connections, so a later
    // connection can sit in a lower child than an earlier one; neither overtakes the other.
    const int count = 6;
    for (int i = 0; i < count; ++i) {
        Client(std::string(1, static_cast<char>('a' + i)));
        StackPoll();
    }
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(AcceptAndRead(), std::string(1, static_cast<char>('a' + i)));
        if (i + 1 == count) break;
        uint32_t before = BiosTickCount();
        CpuHalt();
        EXPECT_EQ(BiosTickCount(), before) << "connections that spoke are work waiting";
    }
}

// The stack learns that a connection spoke by receiving from it, and keeps what that receive
// took for the accepted socket: its reads, FIONREAD and the end of the connection must show the
// client's bytes in order and whole, as if they had stayed with the host.
TEST_F(ArrivalsTest, AnAcceptedConnectionReadsWhatItsClientSentInOrderAndThenItsEnd) {
    std::string large;
    for (int i = 0; i < 3000; ++i) large += static_cast<char>('a' + i % 26);
    enum End { STAYS_OPEN, FIN, RESET };
    struct Row {
        const char* why;
        std::string sent;
        End end;
    };
    const Row rows[] = {
        {"a request that came with its connection", "GET / HTTP/1.0\r\n\r\n", STAYS_OPEN},
        {"more than a receive takes at once, then the FIN", large, FIN},
        {"bytes, then the FIN", "GET /", FIN},
        {"the FIN alone", "", FIN},
        {"a reset alone", "", RESET},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        int client = Client(r.sent);
        if (r.end == FIN) LoopbackShutdownWrite(client);
        if (r.end == RESET) {
            LoopbackAbort(client);
            clients.back() = -1;
        }
        int16_t s = AcceptSoon();
        ASSERT_GE(s, 0);
        uint32_t waiting = 0;
        int16_t counted = ioctlsocket(s, FIONREAD, &waiting);
        if (!r.sent.empty()) {
            EXPECT_EQ(counted, 0);
            EXPECT_EQ(waiting, r.sent.size()) << "every byte sent counts as waiting";
        }
        std::string got;
        char buf[700];   // smaller than the request: its bytes arrive over several reads
        while (got.size() < r.sent.size()) {
            int16_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, r.sent);
        if (r.end == STAYS_OPEN) {
            EXPECT_EQ(ioctlsocket(s, FIONREAD, &waiting), 0) << "still connected";
            EXPECT_EQ(waiting, 0u);
        } else {
            EXPECT_EQ(recv(s, buf, sizeof buf, 0), 0) << "the peer has gone";
            EXPECT_EQ(ioctlsocket(s, FIONREAD, &waiting), -1);
            EXPECT_EQ(SockErrno, SOCK_ENOTCONN);
        }
        closesocket(s);
    }
}

TEST_F(ArrivalsTest, ConnectionsThatSpokeBeforeAnyIsAcceptedEachReadTheirOwnBytes) {
    // More of them than the stack keeps first bytes for; each is read only in part before its
    // close, and a later one follows all of them.
    const int count = 12;
    for (int i = 0; i < count; ++i) {
        Client(std::string(1, static_cast<char>('a' + i)) + " and the rest of its request");
        StackPoll();
    }
    for (int i = 0; i < count; ++i) EXPECT_EQ(AcceptAndRead(1), std::string(1, static_cast<char>('a' + i)));
    Client("late");
    EXPECT_EQ(AcceptAndRead(), "late");
}

// A busy pass takes one connection that spoke and serves it before it takes the next: the others
// wait in the host's queue meanwhile, each served in its turn with its own request.
TEST_F(ArrivalsTest, WhileAConnectionThatSpokeWaitsTheNextStayInTheHostsQueue) {
    const char* requests[] = {"GET /1", "GET /2", "GET /3"};
    for (const char* r : requests) Client(r);
    for (int i = 0; i < 50 && StackArrivalsWaiting() == 0; ++i) {   // the host completes them soon
        StackPoll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int i = 0; i < 3; ++i) StackPoll();
    EXPECT_EQ(StackArrivalsWaiting(), 1) << "one taken, two left to the host";
    for (const char* r : requests) EXPECT_EQ(AcceptAndRead(), r);
    EXPECT_EQ(StackArrivalsWaiting(), 0);
}
