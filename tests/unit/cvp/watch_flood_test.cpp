// Change messages under many sets: a set served by the pass is sent to stream channels and event
// streams at once, the timer pass sends the rest, and a datagram channel still waits for its
// acknowledgements. Whatever path a change takes, every watcher gets each accepted set once and in
// the order of the sets, a watcher that cannot keep up is dropped with an unbroken prefix of them,
// and the busy rule refuses a set while a change of its variable is undelivered anywhere.
#include <deque>
#include <string>
#include <vector>
#include "server/core/settings.h"
#include "server/vars/var_store.h"
#include "server/cvp/watch.h"
#include "protocol/protocol.h"
#include "tests/unit/cvp/cvp_server_fixture.h"

static const std::string SUBSCRIPTION =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-control: no-cache\r\n"
    "Transfer-coding: chunked\r\nConnection: Keep-alive\r\n\r\n";
static const std::string EVENT_HEADER = std::string("HTTP/1.0 200 OK\r\n") + SERVER_HEADER +
                                        "\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n";

// The change message of one set of X on a chunked channel (stream or datagram).
static std::string Chunk(const std::string& value) {
    std::string blocks = "CVPCHANGE\r\nX\r\n" + value + "\r\n";
    char size[8];
    snprintf(size, sizeof size, "%04X", static_cast<unsigned>(blocks.size()));
    return size + ("\r\n" + blocks + "\r\n");
}

// The event of one set of X (values here need no escaping).
static std::string Event(int id, const std::string& value) {
    return "event: change\nid: " + std::to_string(id) + "\ndata: X=" + value + "\n\n";
}

// Every accepted value as each kind of channel receives it.
static std::string Chunks(const std::vector<std::string>& values) {
    std::string all;
    for (const std::string& v : values) all += Chunk(v);
    return all;
}

static std::string Events(const std::vector<std::string>& values) {
    std::string all;
    int id = 1;   // the stream's first event was the value it opened with
    for (const std::string& v : values) all += Event(++id, v);
    return all;
}

class WatchFloodTest : public CvpServerTest {
protected:
    // A stream channel watching X: its connection, after the subscription header.
    int StreamChannel(int receiveBuffer = 0) {
        int fd = LoopbackConnect(httpPort, own.c_str(), LOOPBACK_WAIT_MS, receiveBuffer);
        EXPECT_TRUE(LoopbackSend(fd, "SUBCH x HTTP/1.0\r\n\r\n"));
        Pass();
        EXPECT_EQ(Receive(fd, SUBSCRIPTION.size()), SUBSCRIPTION);
        EXPECT_EQ(Udp("CVPWATCH var=X&prt=" + std::to_string(LoopbackLocalPort(fd)) + " HTTP/1.0\r\n"),
                  Body("0", "0"));
        return fd;
    }
    // An event stream of X: its connection, after the header and the event of the value 0.
    int EventStream(int receiveBuffer = 0) {
        int fd = LoopbackConnect(httpPort, own.c_str(), LOOPBACK_WAIT_MS, receiveBuffer);
        EXPECT_TRUE(LoopbackSend(fd, "GET /__CVPEVENTS?var=X HTTP/1.0\r\n\r\n"));
        Pass();
        EXPECT_EQ(Receive(fd, EVENT_HEADER.size() + Event(1, "0").size()), EVENT_HEADER + Event(1, "0"));
        return fd;
    }
    // A datagram channel watching X, whose value is `current`: the client's socket.
    int DatagramChannel(const char* current = "0") {
        int fd = LoopbackUdpOpen(0, LOOPBACK_HOST);
        EXPECT_EQ(Udp("SUBCH x HTTP/1.0\r\n", fd), SUBSCRIPTION);
        EXPECT_EQ(Udp("CVPWATCH var=X&prt=" + std::to_string(LoopbackLocalPort(fd)) + " HTTP/1.0\r\n", fd),
                  Body("0", current));
        return fd;
    }
    void ExpectQuiet(int fd) {
        char c;
        EXPECT_EQ(LoopbackReceive(fd, &c, 1, 50), -1) << "unexpected bytes or close";
    }
};

TEST_F(WatchFloodTest, EveryWatcherGetsEveryAcceptedSetOnceAndInOrder) {
    // Each round: a local program's set between passes, a set over a connection in a pass of its
    // own, then a burst of datagram sets queued at once, served one per pass. Each pass serves the
    // datagrams in the order they were sent, so the test knows which pass answers which set; the
    // datagram channel's acknowledgements queue behind the sets that were sent before them.
    struct Row {
        const char* why;
        bool datagramChannel;
    };
    const Row rows[] = {
        {"stream and event stream only: sets go through whenever the last change was sent", false},
        {"and a datagram channel, whose unacknowledged change holds every set busy", true},
    };
    const int ROUNDS = 40;
    const int BURST = 5;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        StoreCreate("X", "0");
        int stream = StreamChannel();
        int events = EventStream();
        int dgram = r.datagramChannel ? DatagramChannel() : -1;
        int sender = LoopbackUdpOpen(0, LOOPBACK_HOST);
        std::vector<std::string> accepted;   // the values of the sets answered 0, in their order
        std::vector<std::string> messages;   // the datagram channel's messages
        std::deque<std::string> queued;      // what waits at the CVP socket: a value, or "" for an ack
        // Acknowledges every message that has reached the datagram channel.
        auto acknowledge = [&](int waitMs) {
            for (std::string m; dgram >= 0 && (m = Datagram(dgram, waitMs)) != "(none)"; waitMs = 0) {
                messages.push_back(m);
                EXPECT_TRUE(LoopbackUdpSend(dgram, cvpPort, "CVPACK x HTTP/1.0\r\nCVPWATCH X 1\r\n", own.c_str()));
                queued.push_back("");
            }
        };
        // One pass; the datagram it served, if a set, has been answered by the time it ends.
        auto pass = [&]() {
            Pass();
            if (!queued.empty()) {
                std::string value = queued.front();
                queued.pop_front();
                if (!value.empty()) {
                    std::string reply = Datagram(sender, LOOPBACK_WAIT_MS);
                    EXPECT_TRUE(reply == Body("0") || reply == Body("-16")) << reply;
                    if (reply == Body("0")) accepted.push_back(value);
                }
            }
            acknowledge(0);
        };
        for (int round = 0; round < ROUNDS; round++) {
            // The connection is served before the datagram of its pass (an acknowledgement at most).
            std::string tcp = "T" + std::to_string(round);
            std::string reply = Tcp("CVPSET var=X&val=" + tcp + " HTTP/1.0\r\n\r\n");
            EXPECT_TRUE(reply == TcpReply(Body("0")) || reply == TcpReply(Body("-16"))) << reply;
            if (reply == TcpReply(Body("0"))) accepted.push_back(tcp);
            if (!queued.empty()) queued.pop_front();
            acknowledge(0);
            // A local program's set waits for the timer pass, holding the first datagram set busy.
            std::string local = "L" + std::to_string(round);
            if (StoreSet("X", local.c_str()) == CVP_OK) accepted.push_back(local);
            for (int k = 0; k < BURST; k++) {
                std::string value = "U" + std::to_string(round) + "-" + std::to_string(k);
                EXPECT_TRUE(LoopbackUdpSend(sender, cvpPort, "CVPSET var=X&val=" + value + " HTTP/1.0\r\n", own.c_str()));
                queued.push_back(value);
            }
            for (int passes = 0; passes < 1000 && !queued.empty(); passes++) pass();
            ASSERT_TRUE(queued.empty());
        }
        // The last change reaches the datagram channel and is acknowledged.
        for (int passes = 0; passes < 20 && (StoreIsBusy("X") || !queued.empty()); passes++) {
            pass();
            if (StoreIsBusy("X") && queued.empty()) acknowledge(LOOPBACK_WAIT_MS);
        }
        EXPECT_FALSE(StoreIsBusy("X"));
        ASSERT_FALSE(accepted.empty());
        EXPECT_EQ(Receive(stream, Chunks(accepted).size()), Chunks(accepted));
        EXPECT_EQ(Receive(events, Events(accepted).size()), Events(accepted));
        Pass();
        ExpectQuiet(stream);
        ExpectQuiet(events);
        if (dgram >= 0) {
            std::vector<std::string> expected;
            for (const std::string& v : accepted) expected.push_back(Chunk(v));
            EXPECT_EQ(messages, expected);
            EXPECT_EQ(Datagram(dgram), "(none)");
        }
        // The channels end: the variable's delete frees the watches, CVPEND the channels.
        EXPECT_EQ(StoreDelete("X"), CVP_OK);
        for (int fd : {stream, events}) LoopbackClose(fd);
        if (dgram >= 0) {
            Udp("CVPEND var=X&prt=" + std::to_string(LoopbackLocalPort(dgram)) + " HTTP/1.0\r\n");
            LoopbackClose(dgram);
        }
        Ticks(WATCH_PROBE_MS / MS_PER_TICK + 1);
        Pass();
        EXPECT_EQ(WatchConnsInUse(), 0);
        LoopbackClose(sender);
    }
}

TEST_F(WatchFloodTest, WatcherThatDoesNotReadIsDroppedAfterAnUnbrokenRunOfItsChanges) {
    // Sets by datagram, each sent to the watcher at once, until its connection takes no more
    // without waiting: the watcher then has every change before the last one, in order, and of
    // the last one the part its connection took (none when the host's buffer filled exactly at
    // the end of the one before, which depends on how the host's TCP happened to pack them), and
    // the pass never waited for it.
    struct Row {
        const char* kind;
        bool events;
    };
    const Row rows[] = {{"stream channel", false}, {"event stream", true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.kind);
        StoreCreate("X", "0");
        int fd = r.events ? EventStream(4096) : StreamChannel(4096);
        int sender = LoopbackUdpOpen(0, LOOPBACK_HOST);
        std::vector<std::string> accepted;
        for (int sets = 0; sets < 200000 && WatchConnsInUse() > 0; sets++) {
            std::string value = std::to_string(sets) + std::string(100, 'v');
            ASSERT_EQ(Udp("CVPSET var=X&val=" + value + " HTTP/1.0\r\n", sender), Body("0")) << "set " << sets;
            accepted.push_back(value);
        }
        EXPECT_EQ(WatchConnsInUse(), 0);
        EXPECT_EQ(WatchEntriesInUse(), 0);
        bool closed = false;
        std::string got = LoopbackReceiveUntilClose(fd, 4 * LOOPBACK_WAIT_MS, &closed);
        EXPECT_TRUE(closed);
        std::string all = r.events ? Events(accepted) : Chunks(accepted);
        std::string last = r.events ? Event(static_cast<int>(accepted.size()) + 1, accepted.back())
                                    : Chunk(accepted.back());
        EXPECT_EQ(all.compare(0, got.size(), got), 0) << "the changes arrived out of order or twice";
        EXPECT_GE(got.size(), all.size() - last.size()) << "a change before the last one was lost";
        EXPECT_EQ(Udp("CVPSET var=X&val=1 HTTP/1.0\r\n", sender), Body("0"));
        EXPECT_EQ(StoreDelete("X"), CVP_OK);
        LoopbackClose(sender);
        LoopbackClose(fd);
    }
}

TEST_F(WatchFloodTest, BusyRuleRefusesWhileAChangeIsUndelivered) {
    StoreCreate("X", "0");
    int stream = StreamChannel();
    int events = EventStream();
    // A set over the network is delivered as it is stored, so the next one goes through.
    EXPECT_EQ(Udp("CVPSET var=X&val=1 HTTP/1.0\r\n"), Body("0"));
    EXPECT_EQ(Udp("CVPSET var=X&val=2 HTTP/1.0\r\n"), Body("0"));
    EXPECT_EQ(Receive(stream, Chunks({"1", "2"}).size()), Chunks({"1", "2"}));
    EXPECT_EQ(Receive(events, Events({"1", "2"}).size()), Events({"1", "2"}));
    // A local program's set waits for the timer pass: the pass's datagram comes first and is
    // refused.
    EXPECT_EQ(StoreSet("X", "3"), CVP_OK);
    EXPECT_EQ(Udp("CVPSET var=X&val=4 HTTP/1.0\r\n"), Body("-16"));
    EXPECT_EQ(Receive(stream, Chunk("3").size()), Chunk("3"));
    EXPECT_EQ(Receive(events, Event(4, "3").size()), Event(4, "3"));
    // A datagram channel holds every set, from anywhere, until its acknowledgement; the streams
    // have the change at once all the same.
    int dgram = DatagramChannel("3");
    EXPECT_EQ(Udp("CVPSET var=X&val=5 HTTP/1.0\r\n"), Body("0"));
    EXPECT_EQ(Receive(stream, Chunk("5").size()), Chunk("5"));
    EXPECT_EQ(Receive(events, Event(5, "5").size()), Event(5, "5"));
    EXPECT_EQ(Datagram(dgram), Chunk("5"));
    EXPECT_EQ(Udp("CVPSET var=X&val=6 HTTP/1.0\r\n"), Body("-16"));
    EXPECT_EQ(Tcp("CVPSET var=X&val=6 HTTP/1.0\r\n\r\n"), TcpReply(Body("-16")));
    EXPECT_EQ(StoreSet("X", "6"), CVP_BUSY);
    EXPECT_EQ(Udp("CVPACK x HTTP/1.0\r\nCVPWATCH X 5\r\n", dgram, 50), "(none)");
    EXPECT_EQ(Udp("CVPSET var=X&val=7 HTTP/1.0\r\n"), Body("0"));
    EXPECT_EQ(Receive(stream, Chunk("7").size()), Chunk("7"));
    EXPECT_EQ(Datagram(dgram), Chunk("7"));
    Pass();
    ExpectQuiet(stream);
    EXPECT_EQ(StoreDelete("X"), CVP_OK);
    Udp("CVPEND var=X&prt=" + std::to_string(LoopbackLocalPort(dgram)) + " HTTP/1.0\r\n");
    for (int fd : {stream, events, dgram}) LoopbackClose(fd);
    Ticks(WATCH_PROBE_MS / MS_PER_TICK + 1);
    Pass();
    EXPECT_EQ(WatchConnsInUse(), 0);
}
