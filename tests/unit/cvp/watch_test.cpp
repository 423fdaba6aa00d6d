// Watch channels over real connections and datagrams: subscription, change messages, the busy
// rule, acknowledgements, repeats and time-outs on the test clock, and the ways a channel ends.
#include <cstdio>
#include <string>
#include "server/vars/var_store.h"
#include "server/cvp/watch.h"
#include "protocol/protocol.h"
#include "tests/unit/cvp/cvp_server_fixture.h"

static const std::string SUBSCRIPTION =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-control: no-cache\r\n"
    "Transfer-coding: chunked\r\nConnection: Keep-alive\r\n\r\n";

static std::string Block(const std::string& name, const std::string& value) {
    return "CVPCHANGE\r\n" + name + "\r\n" + value + "\r\n";
}

// A change message: the blocks' size as four upper-case hexadecimal digits, then the blocks.
static std::string Chunk(const std::string& blocks) {
    char size[8];
    snprintf(size, sizeof size, "%04X", static_cast<unsigned>(blocks.size()));
    return size + ("\r\n" + blocks + "\r\n");
}

class WatchTest : public CvpServerTest {
protected:
    // A stream channel: its connection, which stays open after the subscription header.
    int StreamChannel() {
        int fd = LoopbackConnect(httpPort, own.c_str());
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(LoopbackSend(fd, "SUBCH x HTTP/1.0\r\n\r\n"));
        Pass();
        EXPECT_EQ(Receive(fd, SUBSCRIPTION.size()), SUBSCRIPTION);
        return fd;
    }
    // A datagram channel: the client's socket, which got the header as one datagram.
    int DatagramChannel() {
        int fd = LoopbackUdpOpen(0, LOOPBACK_HOST);
        EXPECT_EQ(Udp("SUBCH x HTTP/1.0\r\n", fd), SUBSCRIPTION);
        return fd;
    }
    static uint16_t PortOf(int fd) { return LoopbackLocalPort(fd); }
    std::string Watch(const std::string& name, uint16_t port, int from = -1) {
        return Udp("CVPWATCH var=" + name + "&prt=" + std::to_string(port) + " HTTP/1.0\r\n", from);
    }
    std::string End(const std::string& name, uint16_t port) {
        return Udp("CVPEND var=" + name + "&prt=" + std::to_string(port) + " HTTP/1.0\r\n");
    }
    // Nothing more arrives on the connection; it is still open.
    void ExpectQuiet(int fd) {
        char c;
        EXPECT_EQ(LoopbackReceive(fd, &c, 1, 50), -1) << "unexpected bytes or close";
    }
    void ExpectClosed(int fd) {
        bool closed = false;
        EXPECT_EQ(LoopbackReceiveUntilClose(fd, LOOPBACK_WAIT_MS, &closed), "");
        EXPECT_TRUE(closed);
        LoopbackClose(fd);
    }
    // The index of the only channel in use.
    static int OnlyChannel() {
        EXPECT_EQ(WatchConnsInUse(), 1);
        for (int i = 0; i < MAX_WATCH_CONNS; i++)
            if (WatchConnTable[i].inUse) return i;
        return -1;
    }
};

TEST_F(WatchTest, StreamChannelGetsAChunkInThePassOfTheSet) {
    StoreCreate("X", "0");
    int fd = StreamChannel();
    EXPECT_EQ(Watch("X", PortOf(fd)), Body("0", "0"));
    EXPECT_EQ(Tcp("CVPSET var=X&val=1 HTTP/1.0\r\n\r\n"), TcpReply(Body("0")));
    const std::string chunk = "0011\r\nCVPCHANGE\r\nX\r\n1\r\n\r\n";   // 17 bytes of blocks
    EXPECT_EQ(Receive(fd, chunk.size()), chunk);
    // The block was built: the change counts as delivered and the next set goes through.
    EXPECT_FALSE(StoreIsBusy("X"));
    EXPECT_EQ(Tcp("CVPSET var=X&val=a%09b HTTP/1.0\r\n\r\n"), TcpReply(Body("0")));
    EXPECT_EQ(Receive(fd, Chunk(Block("X", "a\tb")).size()), Chunk(Block("X", "a\tb")));   // not escaped
    Pass();
    ExpectQuiet(fd);   // one message per set
    EXPECT_EQ(End("X", PortOf(fd)), Body("0"));
    ExpectClosed(fd);
}

TEST_F(WatchTest, ChangesOfOnePassShareAMessageInTableOrder) {
    StoreCreate("A", "0");
    StoreCreate("B", "0");
    int fd = StreamChannel();
    Watch("A", PortOf(fd));
    Watch("B", PortOf(fd));
    EXPECT_EQ(WatchEntriesInUse(), 2);
    StoreSet("B", "2");   // local programs' sets between two passes
    StoreSet("A", "1");
    Pass();
    std::string expected = Chunk(Block("A", "1") + Block("B", "2"));
    EXPECT_EQ(Receive(fd, expected.size()), expected);
    EXPECT_EQ(End("A", PortOf(fd)), Body("0"));
    ExpectQuiet(fd);   // B is still watched
    EXPECT_EQ(End("B", PortOf(fd)), Body("0"));
    ExpectClosed(fd);
}

TEST_F(WatchTest, EndOfTheLastWatchEndsTheChannel) {
    StoreCreate("X", "0");
    int fd = StreamChannel();
    EXPECT_EQ(End("X", PortOf(fd)), Body("0"));   // no watches at all: ends whatever the name
    ExpectClosed(fd);
    EXPECT_EQ(WatchConnsInUse(), 0);
    fd = StreamChannel();
    Watch("X", PortOf(fd));
    EXPECT_EQ(End("OTHER", PortOf(fd)), Body("0"));   // nothing matched, X remains
    ExpectQuiet(fd);
    EXPECT_EQ(End("X", PortOf(fd) + 1), Body("0"));   // another port: no channel, still 0
    EXPECT_EQ(Udp("CVPEND var=X HTTP/1.0\r\n"), Body("-19"));
    ExpectQuiet(fd);
    EXPECT_EQ(End("X", PortOf(fd)), Body("0"));
    ExpectClosed(fd);
}

TEST_F(WatchTest, FourStreamChannelsAtMost) {
    int fds[MAX_TCP_WATCH_CONNS];
    for (int& fd : fds) fd = StreamChannel();
    EXPECT_EQ(Tcp("SUBCH x HTTP/1.0\r\n\r\n"), TcpReply(Body("-21")));   // and closed
    int udp = LoopbackUdpOpen(0, LOOPBACK_HOST);
    EXPECT_EQ(Udp("SUBCH x HTTP/1.0\r\n", udp), Body("-21"));   // the limit refuses datagram channels too
    EXPECT_EQ(WatchConnsInUse(), MAX_TCP_WATCH_CONNS);
    EXPECT_EQ(End("ANY", PortOf(fds[0])), Body("0"));
    ExpectClosed(fds[0]);
    EXPECT_EQ(Udp("SUBCH x HTTP/1.0\r\n", udp), SUBSCRIPTION);   // room again
    EXPECT_EQ(Udp("SUBCH x HTTP/1.0\r\n", udp), SUBSCRIPTION);   // the same channel: header again
    EXPECT_EQ(WatchConnsInUse(), MAX_TCP_WATCH_CONNS);
    EXPECT_EQ(End("ANY", PortOf(udp)), Body("0"));
    for (int i = 1; i < MAX_TCP_WATCH_CONNS; i++) {
        EXPECT_EQ(End("ANY", PortOf(fds[i])), Body("0"));
        ExpectClosed(fds[i]);
    }
    LoopbackClose(udp);
    EXPECT_EQ(Udp("CVPPING ver=CVP/2.12 HTTP/1.0\r\n"), Body("0", "CVP/2.12"));   // the CVP socket stays open
}


TEST_F(WatchTest, SubscribersThatWentAwayDoNotLockOutTheNext) {
    int fds[MAX_TCP_WATCH_CONNS];
    for (int& fd : fds) fd = StreamChannel();
    // Two subscribers leave without a word; the two others stay.
    LoopbackClose(fds[0]);
    LoopbackClose(fds[1]);
    int fd = StreamChannel();   // instead of -21: the channels whose connection is gone are dropped
    EXPECT_EQ(WatchConnsInUse(), 3);   // the two that stayed and the new one
    for (int i = 2; i < MAX_TCP_WATCH_CONNS; i++) {
        EXPECT_EQ(End("ANY", PortOf(fds[i])), Body("0"));
        ExpectClosed(fds[i]);
    }
    EXPECT_EQ(End("ANY", PortOf(fd)), Body("0"));
    ExpectClosed(fd);
}
TEST_F(WatchTest, WatchRequestsThatFindNoChannelVariableOrRoom) {
    store.SetUp(8192);
    StoreCreate("X", "0");
    StoreCreate("LONG", std::string(128, 'L').c_str());
    int ch = DatagramChannel();
    uint16_t port = PortOf(ch);
    EXPECT_EQ(Watch("X", port + 1), Body("-22"));                    // no channel on that port
    int stranger = LoopbackUdpOpen(0, own.c_str());                  // another address of this host
    EXPECT_EQ(Watch("X", port, stranger), Body("-22"));              // the channel is another address's
    EXPECT_EQ(Watch("NONE", port), Body("-5"));
    EXPECT_EQ(Watch("LONG", port), Body("-7"));
    EXPECT_EQ(Udp("CVPWATCH var=X HTTP/1.0\r\n"), Body("-19"));
    EXPECT_EQ(Watch("X", port), Body("0", "0"));
    EXPECT_EQ(Watch("X", port), Body("0", "0"));                     // the same name again: one entry
    EXPECT_EQ(WatchEntriesInUse(), 1);
    // The entry table is shared and holds 128 watches.
    for (int i = 1; i < MAX_WATCH_ENTRIES; i++) {
        std::string name = "V" + std::to_string(i);
        StoreCreate(name.c_str(), "v");
        ASSERT_EQ(Watch(name, port), Body("0", "v")) << i;
    }
    StoreCreate("LAST", "v");
    EXPECT_EQ(Watch("LAST", port), Body("-22"));
    EXPECT_EQ(WatchEntriesInUse(), MAX_WATCH_ENTRIES);
    for (int i = 1; i < MAX_WATCH_ENTRIES; i++) End("V" + std::to_string(i), port);
    EXPECT_EQ(WatchEntriesInUse(), 1);
    End("X", port);
    EXPECT_EQ(WatchConnsInUse(), 0);
    LoopbackClose(stranger);
    LoopbackClose(ch);
}

TEST_F(WatchTest, DatagramChannelIsBusyUntilTheAcknowledgement) {
    StoreCreate("X", "0");
    int ch = DatagramChannel();
    uint16_t port = PortOf(ch);
    EXPECT_EQ(Watch("X", port, ch), Body("0", "0"));   // the request may come from the channel itself
    EXPECT_EQ(Tcp("CVPSET var=X&val=1 HTTP/1.0\r\n\r\n"), TcpReply(Body("0")));
    EXPECT_EQ(Datagram(ch), Chunk(Block("X", "1")));
    EXPECT_EQ(Tcp("CVPSET var=X&val=2 HTTP/1.0\r\n\r\n"), TcpReply(Body("-16")));
    EXPECT_EQ(StoreSet("X", "2"), CVP_BUSY);
    // An acknowledgement from the channel ends the wait even when it names nothing, so the pass
    // that served it sends the still-marked change again at once.
    const std::string message = Chunk(Block("X", "1"));
    struct Row { bool fromChannel; const char* ack; bool acknowledges; };
    const Row rows[] = {
        {false, "CVPACK x HTTP/1.0\r\nCVPWATCH X 1\r\n", false},   // not from the channel's port
        {true, "CVPACK x HTTP/1.0\r\nCVPWATCH X\r\n", false},      // no space after the name
        {true, "CVPACK x HTTP/1.0\r\nCVPWATCH XY 1\r\n", false},   // another name
        {true, "CVPACK x HTTP/1.0\r\ncvpwatch X 1\r\n", false},    // the word is case-sensitive
        {true, "CVPACK x HTTP/1.0\r\nCVPWATCH X 1\r\n", true},
    };
    for (const Row& r : rows) {
        bool resent = r.fromChannel && !r.acknowledges;
        EXPECT_EQ(Udp(r.ack, r.fromChannel ? ch : -1, 50), resent ? message : "(none)") << r.ack;   // never answered
        EXPECT_EQ(StoreIsBusy("X"), !r.acknowledges) << r.ack;
    }
    EXPECT_EQ(Tcp("CVPSET var=X&val=3 HTTP/1.0\r\n\r\n"), TcpReply(Body("0")));
    EXPECT_EQ(Datagram(ch), Chunk(Block("X", "3")));
    EXPECT_EQ(Udp("CVPACK x HTTP/1.0\r\nCVPWATCH X 3\r\n", ch, 50), "(none)");
    EXPECT_EQ(End("X", port), Body("0"));
    EXPECT_EQ(Udp("CVPPING ver=CVP/2.12 HTTP/1.0\r\n"), Body("0", "CVP/2.12"));   // the CVP socket stays open
    LoopbackClose(ch);
}

TEST_F(WatchTest, UnacknowledgedMessagesRepeatEveryTwoSecondsThenTheChannelEnds) {
    StoreCreate("X", "0");
    int ch = DatagramChannel();
    Watch("X", PortOf(ch));
    StoreSet("X", "1");
    Pass();
    const std::string message = Chunk(Block("X", "1"));
    EXPECT_EQ(Datagram(ch), message);
    int index = OnlyChannel();
    uint32_t sentAt = WatchClockMs();
    for (int repeat = 1; repeat <= WATCH_RETRIES + 1; repeat++) {
        uint32_t deadline = WatchConnTable[index].ackDeadline;
        EXPECT_EQ(deadline, sentAt + WATCH_ACK_TIMEOUT_MS);
        // Up to the deadline nothing is repeated; the first pass past it repeats (or ends).
        int ticks = 0;
        while (WatchClockMs() <= deadline && ticks < 100) {
            Pass();
            ASSERT_EQ(Datagram(ch, 5), "(none)") << "repeat " << repeat << " came early";
            Ticks(1);
            ticks++;
        }
        Pass();
        if (repeat <= WATCH_RETRIES) {
            ASSERT_EQ(Datagram(ch), message) << "repeat " << repeat;
            EXPECT_EQ(WatchConnTable[index].retriesLeft, WATCH_RETRIES - repeat);
            sentAt = WatchClockMs();
        }
    }
    // The sixth deadline passed: the channel and its watches are gone, nothing was sent.
    EXPECT_EQ(Datagram(ch, 5), "(none)");
    EXPECT_EQ(WatchConnsInUse(), 0);
    EXPECT_EQ(WatchEntriesInUse(), 0);
    EXPECT_EQ(StoreSet("X", "2"), CVP_OK);
    LoopbackClose(ch);
}

TEST_F(WatchTest, AcknowledgementRestoresTheRepeats) {
    StoreCreate("X", "0");
    int ch = DatagramChannel();
    Watch("X", PortOf(ch));
    StoreSet("X", "1");
    Pass();
    EXPECT_EQ(Datagram(ch), Chunk(Block("X", "1")));
    int index = OnlyChannel();
    Ticks(40);   // past the deadline
    Pass();
    EXPECT_EQ(Datagram(ch), Chunk(Block("X", "1")));
    EXPECT_EQ(WatchConnTable[index].retriesLeft, WATCH_RETRIES - 1);
    Udp("CVPACK x HTTP/1.0\r\nCVPWATCH X 1\r\n", ch, 5);
    EXPECT_EQ(WatchConnTable[index].retriesLeft, WATCH_RETRIES);
    EXPECT_EQ(WatchConnTable[index].ackDeadline, 0u);
    Ticks(40);
    Pass();
    EXPECT_EQ(Datagram(ch, 5), "(none)");   // nothing awaited, nothing changed
    End("X", PortOf(ch));
    LoopbackClose(ch);
}

TEST_F(WatchTest, DeletedWatchedVariableIsForgottenSilently) {
    StoreCreate("X", "0");
    int fd = StreamChannel();
    Watch("X", PortOf(fd));
    StoreSet("X", "1");
    EXPECT_EQ(StoreDelete("X"), CVP_OK);   // before the pass could send the change
    EXPECT_EQ(WatchEntriesInUse(), 0);
    Pass();
    ExpectQuiet(fd);
    StoreCreate("X", "new");               // a new variable of the name is not watched
    StoreSet("X", "2");
    Pass();
    ExpectQuiet(fd);
    End("X", PortOf(fd));
    ExpectClosed(fd);
    // On a datagram channel the repeat of a message whose changes were deleted has no block.
    int ch = DatagramChannel();
    Watch("X", PortOf(ch));
    StoreSet("X", "3");
    Pass();
    EXPECT_EQ(Datagram(ch), Chunk(Block("X", "3")));
    StoreDelete("X");
    Ticks(40);
    Pass();
    EXPECT_EQ(Datagram(ch), "0000\r\n\r\n");
    Udp("CVPACK x HTTP/1.0\r\n", ch, 5);
    End("X", PortOf(ch));
    LoopbackClose(ch);
}

TEST_F(WatchTest, ValuesTooLongForTheMessageGoOutCutAndOnePerMessage) {
    const std::string a(32, 'A'), b(32, 'B');
    const std::string longValue(200, 'v');
    StoreCreate(a.c_str(), "0");
    StoreCreate(b.c_str(), "0");
    int fd = StreamChannel();
    Watch(a, PortOf(fd));
    Watch(b, PortOf(fd));
    EXPECT_EQ(StoreSet(a.c_str(), longValue.c_str()), CVP_OK);
    EXPECT_EQ(StoreSet(b.c_str(), longValue.c_str()), CVP_OK);
    // Each change goes as its first 126 characters; the two do not fit one message of 255 bytes.
    Pass();
    std::string first = Chunk(Block(a, longValue.substr(0, 126)));
    EXPECT_LE(first.size(), 255u);
    EXPECT_EQ(Receive(fd, first.size()), first);
    EXPECT_FALSE(StoreIsBusy(a.c_str()));   // delivered: the variable is not refused for ever
    EXPECT_TRUE(StoreIsBusy(b.c_str()));    // waits for the next message
    Pass();
    EXPECT_EQ(Receive(fd, first.size()), Chunk(Block(b, longValue.substr(0, 126))));
    EXPECT_EQ(StoreSet(b.c_str(), "short"), CVP_OK);
    Pass();
    EXPECT_EQ(Receive(fd, Chunk(Block(b, "short")).size()), Chunk(Block(b, "short")));
    End(a, PortOf(fd));
    End(b, PortOf(fd));
    ExpectClosed(fd);
}

TEST_F(WatchTest, NoStoredValueReadsAsABlockOfItsOwn) {
    // A value with CR or LF goes out escaped as a CVPGET reply writes it, cut at a whole escape to
    // 126 characters; any other value goes out byte for byte, "%" and high bytes included.
    const std::string v124(124, 'v');
    const struct {
        const char* why;
        std::string value;
        std::string sent;
    } rows[] = {
        {"a forged block", "x\r\nCVPCHANGE\r\nNOSUCHVAR\r\nspoofed",
         "x%0D%0ACVPCHANGE%0D%0ANOSUCHVAR%0D%0Aspoofed"},
        {"an LF alone, beside a per cent and a high byte", "50% off\n\xe9", "50%% off%0A%E9"},
        {"a CR alone, at the start", "\rx", "%0Dx"},
        {"cut before an escape that would not fit", v124 + "\r\n", v124},
        {"no line end: as stored", "50% off\t\xe9", "50% off\t\xe9"},
        {"the escapes themselves, as text", "%0D%0A", "%0D%0A"},
    };
    StoreCreate("X", "0");
    int fd = StreamChannel();
    int ch = DatagramChannel();
    Watch("X", PortOf(fd));
    Watch("X", PortOf(ch), ch);
    for (const auto& r : rows) {
        ASSERT_EQ(StoreSet("X", r.value.c_str()), CVP_OK) << r.why;
        Pass();
        const std::string message = Chunk(Block("X", r.sent));
        EXPECT_EQ(Receive(fd, message.size()), message) << r.why;
        EXPECT_EQ(Datagram(ch), message) << r.why;
        Udp("CVPACK x HTTP/1.0\r\nCVPWATCH X 1\r\n", ch, 5);
    }
    End("X", PortOf(fd));
    End("X", PortOf(ch));
    ExpectClosed(fd);
    LoopbackClose(ch);
}

TEST_F(WatchTest, FailedSendEndsTheStreamChannelAndForgetsItsSocket) {
    StoreCreate("X", "0");
    int fd = StreamChannel();
    Watch("X", PortOf(fd));
    LoopbackClose(fd);   // the watcher goes away without a word
    for (int i = 0; i < 20 && WatchConnsInUse() > 0; i++) {
        StoreSet("X", std::to_string(i).c_str());
        Pass();
    }
    EXPECT_EQ(WatchConnsInUse(), 0);
    EXPECT_EQ(WatchEntriesInUse(), 0);
    // The descriptor is free and may serve the next channel; later passes leave that one alone.
    int next = StreamChannel();
    Watch("X", PortOf(next));
    for (int i = 0; i < 3; i++) Pass();
    StoreSet("X", "again");
    Pass();
    EXPECT_EQ(Receive(next, Chunk(Block("X", "again")).size()), Chunk(Block("X", "again")));
    End("X", PortOf(next));
    ExpectClosed(next);
}

TEST_F(WatchTest, FailedConnectionDropsItsChannelButLeavesTheCloseToTheReceiver) {
    StoreCreate("X", "0");
    int fd = StreamChannel();
    Watch("X", PortOf(fd));
    int16_t s = WatchConnTable[OnlyChannel()].socket;
    DropWatchesOfSocket(static_cast<int16_t>(s + 100));   // no channel uses that socket
    EXPECT_EQ(WatchConnsInUse(), 1);
    DropWatchesOfSocket(s);
    EXPECT_EQ(WatchConnsInUse(), 0);
    EXPECT_EQ(WatchEntriesInUse(), 0);
    EXPECT_EQ(closesocket(s), 0) << "the receive routine that reported the failure closes it, once";
    ExpectClosed(fd);
}

TEST_F(WatchTest, SubscriberThatDoesNotReadIsDroppedNotWaitedFor) {
    // Each set is one message; once the host holds all it will for the subscriber, the next
    // message cannot leave without waiting, and the channel goes instead of the pass waiting.
    const std::string value(120, 'v');
    StoreCreate("X", "0");
    int fd = StreamChannel();
    Watch("X", PortOf(fd));
    for (int sets = 0; sets < 200000 && WatchConnsInUse() > 0; sets++) {
        ASSERT_EQ(StoreSet("X", value.c_str()), CVP_OK) << "set " << sets;
        Pass();
    }
    EXPECT_EQ(WatchConnsInUse(), 0);
    EXPECT_EQ(WatchEntriesInUse(), 0);
    EXPECT_EQ(Tcp("CVPSET var=X&val=1 HTTP/1.0\r\n\r\n"), TcpReply(Body("0")));
    LoopbackClose(fd);   // the server's side is closed: the layer's descriptors are checked free
}

TEST_F(WatchTest, SubscribersThatLeaveWithUnreadBytesDoNotLockOutTheNext) {
    struct Subscriber { const char* how; std::string sends; bool resets; bool leaves; };
    const Subscriber rows[MAX_TCP_WATCH_CONNS] = {
        {"the rest of its header, then its close", "Host: a\r\nAccept: */*\r\n\r\n", false, true},
        {"more than a few receives hold, then its close", std::string(6000, 'x'), false, true},
        {"bytes, then a reset", "junk", true, true},
        {"bytes, and it stays", "CVPEND var=X&prt=1 HTTP/1.0\r\n\r\n", false, false},   // never a request
    };
    StoreCreate("X", "0");
    int fds[MAX_TCP_WATCH_CONNS];
    for (int i = 0; i < MAX_TCP_WATCH_CONNS; i++) {
        fds[i] = StreamChannel();
        Watch("X", PortOf(fds[i]));
        EXPECT_TRUE(LoopbackSend(fds[i], rows[i].sends)) << rows[i].how;
    }
    Pass();   // the stayer's bytes are there before anyone leaves
    for (int i = 0; i < MAX_TCP_WATCH_CONNS; i++) {
        if (rows[i].leaves) rows[i].resets ? LoopbackAbort(fds[i]) : LoopbackClose(fds[i]);
    }
    int fd = StreamChannel();   // not -21: the three that left gave their channels up
    EXPECT_EQ(WatchConnsInUse(), 2);
    Watch("X", PortOf(fd));
    // The one that stayed still hears of changes; its bytes were dropped, not served.
    int stayer = fds[MAX_TCP_WATCH_CONNS - 1];
    EXPECT_EQ(StoreSet("X", "1"), CVP_OK);
    Pass();
    EXPECT_EQ(Receive(stayer, Chunk(Block("X", "1")).size()), Chunk(Block("X", "1")));
    EXPECT_EQ(Receive(fd, Chunk(Block("X", "1")).size()), Chunk(Block("X", "1")));
    for (int s : {stayer, fd}) {
        EXPECT_EQ(End("X", PortOf(s)), Body("0"));
        ExpectClosed(s);
    }
}

TEST_F(WatchTest, TimerPassFindsASubscriberGoneWithoutWaitingForTheNextSubch) {
    StoreCreate("X", "0");
    int fd = StreamChannel();
    Watch("X", PortOf(fd));
    EXPECT_TRUE(LoopbackSend(fd, "Host: a\r\n\r\n"));
    LoopbackClose(fd);
    Ticks(WATCH_PROBE_MS / MS_PER_TICK + 1);
    Pass();
    EXPECT_EQ(WatchConnsInUse(), 0);
    EXPECT_EQ(WatchEntriesInUse(), 0);
}

TEST_F(WatchTest, DatagramChannelWithoutWatchesIsFreedAfterTwelveSeconds) {
    // The deadline counts from the pass that first sees the channel without watches; a tick is
    // 55 ms, so 218 ticks fall short of it and the next one passes it.
    const uint32_t SHORT_OF_IT = WATCH_UNWATCHED_MS / MS_PER_TICK;
    StoreCreate("X", "0");
    StoreCreate("Y", "0");
    int chs[MAX_WATCH_CONNS];
    for (int& ch : chs) ch = DatagramChannel();
    Watch("X", PortOf(chs[0]));   // the one channel that watches something
    Ticks(SHORT_OF_IT);
    EXPECT_EQ(Udp("SUBCH x HTTP/1.0\r\n"), Body("-21"));   // all sixteen still there
    Ticks(1);
    Pass();
    EXPECT_EQ(WatchConnsInUse(), 1);                       // only the watching one is left
    int late = DatagramChannel();
    Watch("Y", PortOf(late));
    // A channel whose variables were all deleted watches nothing either: its twelve seconds start.
    StoreDelete("X");
    Pass();
    Ticks(SHORT_OF_IT);
    Pass();
    EXPECT_EQ(WatchConnsInUse(), 2);
    Ticks(1);
    Pass();
    EXPECT_EQ(WatchConnsInUse(), 1);
    End("Y", PortOf(late));
    for (int ch : chs) LoopbackClose(ch);
    LoopbackClose(late);
}
