// Event streams over real connections: the reply's bytes, one event per delivered change, deletes
// and creates of watched names, streams of every variable, the refusals, the keep-alive on the
// test clock, and the stream's end when the page goes.
#include <functional>
#include <string>
#include "server/core/settings.h"
#include "server/vars/var_store.h"
#include "server/cvp/watch.h"
#include "protocol/protocol.h"
#include "server/cvp/watch_events.h"
#include "tests/unit/cvp/cvp_server_fixture.h"

static const std::string STREAM_HEADER = std::string("HTTP/1.0 200 OK\r\n") + SERVER_HEADER +
                                         "\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n";

static std::string Change(int id, const std::string& name, const std::string& value) {
    return "event: change\nid: " + std::to_string(id) + "\ndata: " + name + "=" + value + "\n\n";
}

static std::string Missing(int id, const std::string& name) {
    return "event: missing\nid: " + std::to_string(id) + "\ndata: " + name + "\n\n";
}

static std::string Listed(int id, int count) {
    return "event: listed\nid: " + std::to_string(id) + "\ndata: " + std::to_string(count) + "\n\n";
}

static std::string Reset(int id) { return "event: reset\nid: " + std::to_string(id) + "\ndata: *\n\n"; }

static std::string Refused(int code) { return "event: refused\ndata: " + std::to_string(code) + "\n\n"; }

static std::string ErrorPage(const std::string& status) {
    return "HTTP/1.0 " + status + "\r\n" + SERVER_HEADER + "\r\n\r\n<HTML>\r\n<H3>Server error: " + status +
           "</H3></HTML>\r\n";
}

static std::string EventsGet(const std::string& query) {
    return "GET /__CVPEVENTS" + query + " HTTP/1.0\r\nAccept: text/event-stream\r\n\r\n";
}

class WatchEventsTest : public CvpServerTest {
protected:
    // A stream that stays open: its connection, after the header and the expected first events.
    int Stream(const std::string& query, const std::string& first) {
        int fd = LoopbackConnect(httpPort, own.c_str());
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(LoopbackSend(fd, EventsGet(query)));
        Pass();
        EXPECT_EQ(Receive(fd, STREAM_HEADER.size() + first.size()), STREAM_HEADER + first);
        return fd;
    }
    void ExpectQuiet(int fd) {
        char c;
        EXPECT_EQ(LoopbackReceive(fd, &c, 1, 50), -1) << "unexpected bytes or close";
    }
    // The browser leaves; the next probe of the timer pass finds it gone.
    void Leave(int fd) {
        LoopbackClose(fd);
        Ticks(WATCH_PROBE_MS / MS_PER_TICK + 1);
        Pass();
    }
};

TEST_F(WatchEventsTest, CurrentValuesThenOneEventPerChangeUntilThePageGoes) {
    StoreCreate("POS", "0");
    StoreCreate("DOOR", "shut");
    int fd = Stream("?var=POS&var=NONE&var=DO%4FR&var=POS&x=1",   // DO%4FR is DOOR; POS again adds nothing
                    Change(1, "POS", "0") + Missing(2, "NONE") + Change(3, "DOOR", "shut"));
    EXPECT_EQ(WatchConnsInUse(), 1);
    EXPECT_EQ(WatchEntriesInUse(), 2);
    // A set is delivered in the pass that follows it, so the next set is never refused busy.
    EXPECT_EQ(Tcp("CVPSET var=POS&val=2 HTTP/1.0\r\n\r\n"), TcpReply(Body("0")));
    EXPECT_EQ(Receive(fd, Change(4, "POS", "2").size()), Change(4, "POS", "2"));
    EXPECT_FALSE(StoreIsBusy("POS"));
    // Two changes of one pass are two events; a value's control bytes and "%" go out escaped, so
    // an event is always one data line.
    EXPECT_EQ(StoreSet("DOOR", "a\nb%"), CVP_OK);
    EXPECT_EQ(StoreSet("POS", "4"), CVP_OK);
    Pass();
    const std::string two = Change(5, "POS", "4") + Change(6, "DOOR", "a%0Ab%%");   // table order
    EXPECT_EQ(Receive(fd, two.size()), two);
    EXPECT_FALSE(StoreIsBusy("POS"));
    EXPECT_FALSE(StoreIsBusy("DOOR"));
    Pass();
    ExpectQuiet(fd);
    // A value too long for a change message goes out cut, like a chunk's.
    const std::string longValue(200, 'v');
    EXPECT_EQ(StoreSet("POS", longValue.c_str()), CVP_OK);
    Pass();
    EXPECT_EQ(Receive(fd, Change(7, "POS", longValue.substr(0, 126)).size()),
              Change(7, "POS", longValue.substr(0, 126)));
    Leave(fd);
    EXPECT_EQ(WatchConnsInUse(), 0);
    EXPECT_EQ(WatchEntriesInUse(), 0);
    EXPECT_EQ(StoreSet("POS", "6"), CVP_OK);
}

// One step of a test: what a client or a local program does, and the events that the pass after it
// sends (nothing, when empty).
struct EventStep {
    const char* why;
    std::function<void()> action;
    std::string events;
};

TEST_F(WatchEventsTest, DeletedVariableIsMissingAndComesBackUnderItsName) {
    StoreCreate("A", "a");
    StoreCreate("B", "b");
    int fd = Stream("?var=A&var=B", Change(1, "A", "a") + Change(2, "B", "b"));
    // A datagram channel's watch of the same name is forgotten silently, as it always was.
    int ch = LoopbackUdpOpen(0, LOOPBACK_HOST);
    Udp("SUBCH x HTTP/1.0\r\n", ch);
    ASSERT_EQ(Udp("CVPWATCH var=A&prt=" + std::to_string(LoopbackLocalPort(ch)) + " HTTP/1.0\r\n"), Body("0", "a"));
    const EventStep steps[] = {
        {"a delete by a request", [&] { EXPECT_EQ(Tcp("CVPDELETE var=A HTTP/1.0\r\n\r\n"), TcpReply(Body("0"))); },
         Missing(3, "A")},
        {"the other name goes on", [] { EXPECT_EQ(StoreSet("B", "b2"), CVP_OK); }, Change(4, "B", "b2")},
        {"created again by a request: its value",
         [&] { EXPECT_EQ(Tcp("CVPCREATE var=A&val=back HTTP/1.0\r\n\r\n"), TcpReply(Body("0"))); },
         Change(5, "A", "back")},
        {"a set and a delete before the pass: only that it has gone",
         [] {
             EXPECT_EQ(StoreSet("A", "lost"), CVP_OK);
             EXPECT_EQ(StoreDelete("A"), CVP_OK);
         },
         Missing(6, "A")},
        {"a local program creates and sets it at once: the create holds no set busy",
         [] {
             EXPECT_EQ(StoreCreate("A", "1"), CVP_OK);
             EXPECT_EQ(StoreSet("A", "2"), CVP_OK);
         },
         Change(7, "A", "2")},
        {"deleted and created again before the pass: the new value",
         [] {
             EXPECT_EQ(StoreDelete("A"), CVP_OK);
             EXPECT_EQ(StoreCreate("A", "new"), CVP_OK);
         },
         Change(8, "A", "new")},
    };
    for (const EventStep& step : steps) {
        step.action();
        Pass();
        EXPECT_EQ(Receive(fd, step.events.size()), step.events) << step.why;
        ExpectQuiet(fd);
        // The stream keeps both its watches throughout; the datagram channel lost its own.
        EXPECT_EQ(WatchEntriesInUse(), 2) << step.why;
    }
    EXPECT_EQ(Datagram(ch), "(none)");
    Leave(fd);
    // The datagram channel, without watches since the first delete, is freed in its time.
    LoopbackClose(ch);
    Ticks(WATCH_UNWATCHED_MS / MS_PER_TICK + 2);
    Pass();
    EXPECT_EQ(WatchConnsInUse(), 0);
}

TEST_F(WatchEventsTest, StreamOfEveryVariableFollowsNamesItNeverNamed) {
    StoreCreate("P", "0");
    StoreCreate("Q", "1");
    StoreSet("P", "2");   // the store's order is now Q, P
    int fd = Stream("?var=*", Change(1, "Q", "1") + Change(2, "P", "2") + Listed(3, 2));
    EXPECT_EQ(WatchConnsInUse(), 1);
    EXPECT_EQ(WatchEntriesInUse(), 0);   // no watch per variable
    std::string relisted = Reset(12) + Change(13, "NEW", "b") + Change(14, "R", "r");
    for (int i = 0; i < STORE_CHANGES_MAX + 8; i++) relisted += Change(15 + i, "L" + std::to_string(i), "l");
    relisted += Listed(15 + STORE_CHANGES_MAX + 8, STORE_CHANGES_MAX + 10);
    const EventStep steps[] = {
        {"a request creates a name",
         [&] { EXPECT_EQ(Tcp("CVPCREATE var=NEW&val=a HTTP/1.0\r\n\r\n"), TcpReply(Body("0"))); },
         Change(4, "NEW", "a")},
        {"a request sets one", [&] { EXPECT_EQ(Tcp("CVPSET var=P&val=3 HTTP/1.0\r\n\r\n"), TcpReply(Body("0"))); },
         Change(5, "P", "3")},
        {"a local program deletes one", [] { EXPECT_EQ(StoreDelete("Q"), CVP_OK); }, Missing(6, "Q")},
        {"sets over and over between two passes: never busy, one event with the last value",
         [] {
             for (int i = 0; i < 100; i++) EXPECT_EQ(StoreSet("P", ("v" + std::to_string(i)).c_str()), CVP_OK);
         },
         Change(7, "P", "v99")},
        {"changes of one pass in the order they came",
         [] {
             EXPECT_EQ(StoreSet("NEW", "b"), CVP_OK);
             EXPECT_EQ(StoreCreate("R", "r"), CVP_OK);
             EXPECT_EQ(StoreDelete("P"), CVP_OK);
         },
         Change(8, "NEW", "b") + Change(9, "R", "r") + Missing(10, "P")},
        {"a HEAD of the stream takes nothing and changes nothing",
         [&] { EXPECT_EQ(Tcp("HEAD /__CVPEVENTS?var=* HTTP/1.0\r\n\r\n"), STREAM_HEADER); }, ""},
        {"a name with a space is no variable: nothing", [] { EXPECT_EQ(StoreCreate("A B", "x"), CVP_BAD_NAME); }, ""},
        {"a set that is refused no room is no change", [] {
             EXPECT_EQ(StoreSet("R", std::string(2000, 'x').c_str()), CVP_NO_ROOM);
             EXPECT_EQ(StoreCreate("S", "s"), CVP_OK);
         }, Change(11, "S", "s")},
        {"more names between two passes than the table holds: the list again, whole",
         [] {
             EXPECT_EQ(StoreDelete("S"), CVP_OK);
             for (int i = 0; i < STORE_CHANGES_MAX + 8; i++)
                 EXPECT_EQ(StoreCreate(("L" + std::to_string(i)).c_str(), "l"), CVP_OK);
         },
         relisted},
        {"and then each change again", [] { EXPECT_EQ(StoreSet("R", "r2"), CVP_OK); },
         Change(16 + STORE_CHANGES_MAX + 8, "R", "r2")},
    };
    for (const EventStep& step : steps) {
        step.action();
        Pass();
        EXPECT_EQ(Receive(fd, step.events.size()), step.events) << step.why;
        ExpectQuiet(fd);
    }
    EXPECT_EQ(WatchEntriesInUse(), 0);
    Leave(fd);
    EXPECT_EQ(WatchConnsInUse(), 0);
}

TEST_F(WatchEventsTest, StreamOfEveryVariableIsOneOfTheFourStreamChannels) {
    StoreCreate("X", "1");
    int all = Stream("?var=*&var=X", Change(1, "X", "1") + Listed(2, 1));   // * takes the other names in
    int named[MAX_TCP_WATCH_CONNS - 1];
    for (int& fd : named) fd = Stream("?var=X", Change(1, "X", "1"));
    EXPECT_EQ(Tcp(EventsGet("?var=*")), STREAM_HEADER + Refused(CVP_NO_CHANNEL_ROOM));
    EXPECT_EQ(Tcp(EventsGet("?var=X")), STREAM_HEADER + Refused(CVP_NO_CHANNEL_ROOM));
    EXPECT_EQ(Tcp("SUBCH x HTTP/1.0\r\n\r\n"), TcpReply(Body("-21")));
    // The stream of every variable went: a second one takes its place, and each keeps its own
    // place in what is recorded (a set the first had not sent when the second opened goes to the
    // first alone).
    Leave(all);
    StoreCreate("Y", "0");   // recorded for no one: no stream of every variable is open
    all = Stream("?var=*", Change(1, "X", "1") + Change(2, "Y", "0") + Listed(3, 2));
    EXPECT_EQ(StoreSet("Y", "1"), CVP_OK);
    Leave(named[0]);
    int second = Stream("?var=*", Change(1, "X", "1") + Change(2, "Y", "1") + Listed(3, 2));
    EXPECT_EQ(Receive(all, Change(4, "Y", "1").size()), Change(4, "Y", "1"));   // in that same pass
    EXPECT_EQ(StoreSet("Y", "2"), CVP_OK);
    Pass();
    EXPECT_EQ(Receive(all, Change(5, "Y", "2").size()), Change(5, "Y", "2"));
    EXPECT_EQ(Receive(second, Change(4, "Y", "2").size()), Change(4, "Y", "2"));
    ExpectQuiet(all);
    ExpectQuiet(second);
    for (int fd : {all, second, named[1], named[2]}) Leave(fd);
    EXPECT_EQ(WatchConnsInUse(), 0);
    EXPECT_EQ(WatchEntriesInUse(), 0);
}

TEST_F(WatchEventsTest, RequestsThatOpenNoStream) {
    StoreCreate("X", "1");
    const std::string notUnderstood = ErrorPage("400 Request not understood");
    const struct {
        const char* why;
        std::string request;
        std::string reply;
    } rows[] = {
        {"no query at all", EventsGet(""), notUnderstood},
        {"parameters, but no var=", EventsGet("?x=1&VAR=X"), notUnderstood},
        {"only empty names", EventsGet("?var=&var="), notUnderstood},
        {"nine names, one over", EventsGet("?var=A&var=B&var=C&var=D&var=E&var=F&var=G&var=H&var=X"),
         notUnderstood},
        {"every name missing: their events, then the close", EventsGet("?var=NONE&var=" + std::string(33, 'X')),
         STREAM_HEADER + Missing(1, "NONE") + Missing(2, std::string(33, 'X'))},
        {"a HEAD gets the header alone", "HEAD /__CVPEVENTS?var=X HTTP/1.0\r\n\r\n", STREAM_HEADER},
        {"the path is case-sensitive: a query for no CGI", EventsGet("?var=X").replace(5, 12, "/__cvpevents"),
         ErrorPage("404 not found")},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Tcp(row.request), row.reply) << row.why;   // and closed
        EXPECT_EQ(WatchConnsInUse(), 0) << row.why;
    }
    // A datagram never opens a stream: nothing would carry it, and its refusal gets no page.
    EXPECT_EQ(Udp(EventsGet("?var=X"), -1, 50), "(none)");
    EXPECT_EQ(WatchConnsInUse(), 0);
}

TEST_F(WatchEventsTest, FullTablesRefuseTheStream) {
    StoreCreate("X", "1");
    // Streams count among the four stream channels, beside SUBCH's.
    int fds[MAX_TCP_WATCH_CONNS];
    for (int i = 0; i < MAX_TCP_WATCH_CONNS; i++) fds[i] = Stream("?var=X", Change(1, "X", "1"));
    EXPECT_EQ(Tcp(EventsGet("?var=X")), STREAM_HEADER + Refused(CVP_NO_CHANNEL_ROOM));
    EXPECT_EQ(Tcp("SUBCH x HTTP/1.0\r\n\r\n"), TcpReply(Body("-21")));
    EXPECT_EQ(WatchEntriesInUse(), MAX_TCP_WATCH_CONNS);
    // A page that went gives its channel up to the next.
    LoopbackClose(fds[0]);
    fds[0] = Stream("?var=X", Change(1, "X", "1"));
    for (int fd : fds) Leave(fd);
    EXPECT_EQ(WatchConnsInUse(), 0);
    // Sixteen datagram channels fill the table: the seventeenth channel is refused.
    int chs[MAX_WATCH_CONNS];
    for (int& ch : chs) {
        ch = LoopbackUdpOpen(0, LOOPBACK_HOST);
        Udp("SUBCH x HTTP/1.0\r\n", ch);
    }
    EXPECT_EQ(WatchConnsInUse(), MAX_WATCH_CONNS);
    EXPECT_EQ(Tcp(EventsGet("?var=X")), STREAM_HEADER + Refused(CVP_NO_CHANNEL_ROOM));
    for (int ch : chs) {
        Udp("CVPEND var=X&prt=" + std::to_string(LoopbackLocalPort(ch)) + " HTTP/1.0\r\n");
        LoopbackClose(ch);
    }
    // Too few free watch entries for the names that exist: -22, and nothing taken.
    store.SetUp(8192);
    int ch = LoopbackUdpOpen(0, LOOPBACK_HOST);
    Udp("SUBCH x HTTP/1.0\r\n", ch);
    for (int i = 0; i < MAX_WATCH_ENTRIES - 1; i++) {
        std::string name = "V" + std::to_string(i);
        StoreCreate(name.c_str(), "v");
        ASSERT_EQ(Udp("CVPWATCH var=" + name + "&prt=" + std::to_string(LoopbackLocalPort(ch)) + " HTTP/1.0\r\n"),
                  Body("0", "v"));
    }
    StoreCreate("A", "a");
    StoreCreate("B", "b");
    EXPECT_EQ(Tcp(EventsGet("?var=A&var=B")), STREAM_HEADER + Refused(CVP_NO_WATCH));
    EXPECT_EQ(WatchConnsInUse(), 1);
    int fd = Stream("?var=A&var=NONE", Change(1, "A", "a") + Missing(2, "NONE"));   // one entry is enough
    EXPECT_EQ(WatchEntriesInUse(), MAX_WATCH_ENTRIES);
    Leave(fd);
    for (int i = 0; i < MAX_WATCH_ENTRIES - 1; i++)
        Udp("CVPEND var=V" + std::to_string(i) + "&prt=" + std::to_string(LoopbackLocalPort(ch)) + " HTTP/1.0\r\n");
    LoopbackClose(ch);
}

TEST_F(WatchEventsTest, SilentStreamGetsAKeepAliveLine) {
    StoreCreate("X", "1");
    int fd = Stream("?var=X", Change(1, "X", "1"));
    const uint32_t SHORT_OF_IT = EVENT_KEEPALIVE_MS / MS_PER_TICK;   // ticks that fall short of 15 s
    Ticks(SHORT_OF_IT - 40);
    StoreSet("X", "2");   // an event restarts the silence
    Pass();
    EXPECT_EQ(Receive(fd, Change(2, "X", "2").size()), Change(2, "X", "2"));
    Ticks(SHORT_OF_IT);
    Pass();
    ExpectQuiet(fd);
    Ticks(2);
    Pass();
    EXPECT_EQ(Receive(fd, 13), ": keep-alive\n");
    Pass();
    ExpectQuiet(fd);
    StoreSet("X", "3");
    Pass();
    EXPECT_EQ(Receive(fd, Change(3, "X", "3").size()), Change(3, "X", "3"));   // ids go on
    Leave(fd);
    EXPECT_EQ(WatchConnsInUse(), 0);
}

TEST_F(WatchEventsTest, PageThatDoesNotReadIsDroppedNotWaitedFor) {
    // Each set is one event; once the host holds all it will for the page, the next event cannot
    // leave without waiting, and the stream goes instead of the pass waiting.
    const std::string value(120, 'v');
    StoreCreate("X", "0");
    int fd = LoopbackConnect(httpPort, own.c_str(), LOOPBACK_WAIT_MS, 4096);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(LoopbackSend(fd, EventsGet("?var=X")));
    Pass();
    EXPECT_EQ(WatchConnsInUse(), 1);
    for (int sets = 0; sets < 200000 && WatchConnsInUse() > 0; sets++) {
        ASSERT_EQ(StoreSet("X", value.c_str()), CVP_OK) << "set " << sets;
        Pass();
    }
    EXPECT_EQ(WatchConnsInUse(), 0);
    EXPECT_EQ(WatchEntriesInUse(), 0);
    EXPECT_EQ(Tcp("CVPSET var=X&val=1 HTTP/1.0\r\n\r\n"), TcpReply(Body("0")));
    LoopbackClose(fd);
}
