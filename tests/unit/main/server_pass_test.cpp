// Start-up and the server pass in-process, over real loopback connections and datagrams.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include "net/socket.h"
#include "platform/bios/bios_clock.h"
#include "platform/irq/halt.h"
#include "platform/irq/interrupts.h"
#include "server/main/server_pass.h"
#include "server/core/settings.h"
#include "server/main/startup.h"
#include "server/vars/var_store.h"
#include "server/http/access_control.h"
#include "server/http/cgi_registry.h"
#include "server/lift/lift.h"
#include "tests/support/loopback_client.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/store_fixture.h"

static const std::string PAGE_501 =
    "HTTP/1.0 501 Not implemented\r\nServer: OzniWeb/2.1 (DOS)\r\n\r\n"
    "<HTML>\r\n<H3>Server error: 501 Not implemented</H3></HTML>\r\n";

class ServerCore : public ::testing::Test {
protected:
    void SetUp() override {
        platform.SetUp(true);
        ResetSettings();
        AccessReset();
        CgiReset();
        LiftReset();
        store.SetUp(1024);
        HitCount = 0;
        own = LoopbackOwnAddress();
        httpPort = LoopbackFreePort(own.c_str());
        udpPort = LoopbackFreePort(own.c_str());
        Write("ozni.cfg", "MY_IP = " + own + "\nhttp_port = " + std::to_string(httpPort) +
                              "\ncvp_udp_port = " + std::to_string(udpPort) + "\nwebroot = C:\\WEB\n");
        Write("pwd", "");
        std::string texts;
        for (int i = 0; i < 31; i++) texts += "text\n";
        Write("local.str", texts);
        Write("WEB/index.htm", "<p>home</p>");
    }
    void TearDown() override {
        StopServer();
        EXPECT_EQ(SockSlotsInUse(), 0);
        EXPECT_EQ(SockBlocksInUse(), 0);
        EXPECT_EQ(CgiSlotsInUse(), 0);
        LiftRemove();
        store.TearDown();
        SockResetForTest();
        platform.TearDown();
    }
    void Write(const char* name, const std::string& text) { platform.WriteFile(name, text.data(), text.size()); }

    // One datagram from the client socket, served by one pass: the reply, or "(none)". A CVPPING
    // sent behind it tells a request that got no reply from one whose reply is late.
    std::string Datagram(int client, const std::string& request) {
        EXPECT_TRUE(LoopbackUdpSend(client, udpPort, request, own.c_str()));
        ServerPass();
        EXPECT_TRUE(LoopbackUdpSend(client, udpPort, PING, own.c_str()));
        ServerPass();
        char reply[1100];
        int n = LoopbackUdpReceive(client, reply, sizeof reply, 1000);
        std::string first = n > 0 ? std::string(reply, static_cast<size_t>(n)) : "(lost)";
        if (first == PING_REPLY) return "(none)";
        n = LoopbackUdpReceive(client, reply, sizeof reply, 1000);
        EXPECT_EQ(n > 0 ? std::string(reply, static_cast<size_t>(n)) : "(lost)", PING_REPLY);
        return first;
    }
    static constexpr const char* PING = "CVPPING ver=CVP/2.12 HTTP/1.0\r\n\r\n";
    static constexpr const char* PING_REPLY = "\r\n0\r\nval=CVP/2.12\r\n\r\n";

    // ServerInit with its console output.
    bool Init(std::string* out) {
        testing::internal::CaptureStdout();
        bool ok = ServerInit();
        *out = testing::internal::GetCapturedStdout();
        return ok;
    }
    PlatformFixture platform;
    StoreBuffer store;
    std::string own;
    uint16_t httpPort = 0;
    uint16_t udpPort = 0;
};

TEST_F(ServerCore, StartUpOpensTheSocketsAndPrintsWhereTheServerIs) {
    std::string out;
    ASSERT_TRUE(Init(&out));
    EXPECT_EQ(out, "Local IP: " + own + "   CVP UDP Port: " + std::to_string(udpPort) +
                       "\nWeb files located in C:\\WEB\n"
                       "The Remote Control Centre needs an accesscontrol entry for /cgi-bin/rcc in pwd\n"
                       "Error: Remote Control Centre not loaded\n");
    EXPECT_GE(ListenSocket, 1);
    EXPECT_GE(CvpSocket, 1);
    EXPECT_STREQ(TmpDir, "");   // argument 0 gave no directory
}

TEST_F(ServerCore, RemoteControlCentreBehindAnAccessEntryIsNotRefused) {
    Write("pwd", "accesscontrol = /cgi-bin;admin;dG9rZW4=\n");
    std::string out;
    ASSERT_TRUE(Init(&out));
    EXPECT_EQ(out.find("Remote Control Centre"), std::string::npos);
    EXPECT_TRUE(CgiUnregister("/cgi-bin/rcc"));   // it was registered
    Settings.rccOn = false;
}

TEST_F(ServerCore, StartUpFailsCleanlyWhenTheSocketTableRunsOut) {
    struct Row { int preOpened; const char* message; };
    const Row rows[] = {
        {11, "Can't create socket\n"},            // no slot for the HTTP socket
        {9, "Can't listen on socket\n"},          // the HTTP socket, but no room for two children
        {8, "Can't create CVP udp socket\n"},     // listening, but no slot for the datagram socket
    };
    for (const Row& r : rows) {
        ASSERT_EQ(SockStartup(), 0);
        int16_t held[11];
        for (int i = 0; i < r.preOpened; i++) held[i] = socket(AF_INET_FAMILY, SOCK_DGRAM_TYPE, 0);
        std::string out;
        EXPECT_FALSE(Init(&out)) << r.preOpened;
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
        StopServer();
        for (int i = 0; i < r.preOpened; i++) closesocket(held[i]);
        EXPECT_EQ(SockSlotsInUse(), 0) << r.preOpened;
    }
}

TEST_F(ServerCore, OnePassServesOneConnectionAndCountsOnlyPageRequests) {
    std::string out;
    ASSERT_TRUE(Init(&out));
    // Two clients at once: the first is served in this pass, the second in the next.
    int a = LoopbackConnect(httpPort, own.c_str());
    int b = LoopbackConnect(httpPort, own.c_str());
    ASSERT_TRUE(LoopbackSend(a, std::string("FETCH / HTTP/1.0\r\n\r\n")));
    ASSERT_TRUE(LoopbackSend(b, std::string("GET / HTTP/1.0\r\n\r\n")));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ServerPass();
    EXPECT_EQ(LoopbackReceiveUntilClose(a), PAGE_501);
    char byte;
    EXPECT_EQ(LoopbackReceive(b, &byte, 1, 20), -1);   // nothing yet for the second
    ServerPass();
    std::string page = LoopbackReceiveUntilClose(b);
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << page;
    EXPECT_EQ(HitCount, 1u);                             // the unknown method does not count
    LoopbackClose(a);
    LoopbackClose(b);

    // A client that connects and leaves without a word: no reply, no hit, closed once.
    int c = LoopbackConnect(httpPort, own.c_str());
    LoopbackClose(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ServerPass();
    EXPECT_EQ(HitCount, 1u);

    // CVP requests never count; a datagram GET gets its 200 header by datagram and counts.
    int udp = LoopbackUdpOpen(0, own.c_str());
    ASSERT_TRUE(LoopbackUdpSend(udp, udpPort, std::string("CVPPING ver=CVP/2.12 HTTP/1.0\r\n\r\n"), own.c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ServerPass();
    char reply[1100];
    int n = LoopbackUdpReceive(udp, reply, sizeof reply, 1000);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(reply, static_cast<size_t>(n)), "\r\n0\r\nval=CVP/2.12\r\n\r\n");
    EXPECT_EQ(HitCount, 1u);
    ASSERT_TRUE(LoopbackUdpSend(udp, udpPort, std::string("GET /index.htm HTTP/1.0\r\n\r\n"), own.c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ServerPass();
    n = LoopbackUdpReceive(udp, reply, sizeof reply, 1000);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(reply, static_cast<size_t>(n)),
              "HTTP/1.0 200 OK\r\nServer: OzniWeb/2.1 (DOS)\r\nContent-Type: text/html\r\n\r\n");
    EXPECT_EQ(LoopbackUdpReceive(udp, reply, sizeof reply, 50), -1);   // no body by datagram
    EXPECT_EQ(HitCount, 2u);
    LoopbackClose(udp);
}

TEST_F(ServerCore, WithoutDatagramPortThePassSkipsDatagrams) {
    Write("ozni.cfg", "MY_IP = " + own + "\nhttp_port = " + std::to_string(httpPort) + "\ncvp_udp_port = 0\n");
    std::string out;
    ASSERT_TRUE(Init(&out));
    EXPECT_NE(out.find("CVP UDP Port: 0\n"), std::string::npos);
    EXPECT_EQ(CvpSocket, -1);
    ServerPass();
}

TEST_F(ServerCore, PostCountsInHitsWhateverItsReply) {
    std::string out;
    ASSERT_TRUE(Init(&out));
    int c = LoopbackConnect(httpPort, own.c_str());
    ASSERT_TRUE(LoopbackSend(c, std::string("POST /form HTTP/1.0\r\nContent-Length: 3\r\n\r\na=b")));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ServerPass();
    EXPECT_EQ(LoopbackReceiveUntilClose(c),
              "HTTP/1.0 400 Request not understood\r\nServer: OzniWeb/2.1 (DOS)\r\n\r\n"
              "<HTML>\r\n<H3>Server error: 400 Request not understood</H3></HTML>\r\n");   // not a form
    EXPECT_EQ(HitCount, 1u);
    LoopbackClose(c);
}

TEST_F(ServerCore, DatagramsGetRepliesOnlyForTheMethodsServedByDatagram) {
    std::string out;
    ASSERT_TRUE(Init(&out));
    const std::string header = "HTTP/1.0 200 OK\r\nServer: OzniWeb/2.1 (DOS)\r\nContent-Type: text/html\r\n\r\n";
    struct Row { const char* datagram; std::string reply; uint32_t hits; };
    const Row rows[] = {
        {"X\r\n", "(none)", 0},                                  // a few bytes would draw a far larger page
        {"FETCH / HTTP/1.0\r\n\r\n", "(none)", 0},              // a method the server does not know
        {"POST /form HTTP/1.0\r\n\r\n", "(none)", 0},           // a body needs a connection
        {"GET /index.htm HTTP/1.0\r\n\r\n", header, 1},         // the header alone, counted
        {"HEAD /index.htm HTTP/1.0\r\n\r\n", header, 2},
        {"CVPGET var=NONE HTTP/1.0\r\n\r\n", "\r\n-5\r\n\r\n", 2},   // CVP as ever, not counted
    };
    int udp = LoopbackUdpOpen(0, own.c_str());
    for (const Row& r : rows) {
        EXPECT_EQ(Datagram(udp, r.datagram), r.reply) << r.datagram;
        EXPECT_EQ(HitCount, r.hits) << r.datagram;
    }
    LoopbackClose(udp);
}

// A request sent one byte at a time from a thread of its own, a millisecond apart, and the reply
// it reads until the server closes. The test clock stands still meanwhile, so no receive limit
// passes however the host schedules the bytes; the server's receives see one byte each.
struct DrippingClient {
    DrippingClient(int fd, const std::string& request) : fd(fd) {
        thread = std::thread([this, request] {
            for (char c : request) {
                if (!LoopbackSend(this->fd, &c, 1)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            reply = LoopbackReceiveUntilClose(this->fd);
            done = true;
        });
    }
    ~DrippingClient() {
        thread.join();
        LoopbackClose(fd);
    }
    int fd;
    std::string reply;
    std::atomic<bool> done{false};
    std::thread thread;
};

TEST_F(ServerCore, RequestsDrippedAByteAtATimeAreAnsweredAsWhenSentWhole) {
    std::string out;
    ASSERT_TRUE(Init(&out));
    StoreCreate("X", "v");
    ClockSetManual(&PLATFORM_FIXTURE_START, false);
    const char* rows[] = {
        "GET /index.htm HTTP/1.0\r\n\r\n",                              // a page
        "GET /index.htm HTTP/1.0\r\nAuthorization: Basic dG9rZW4=\r\n\r\n",  // with a header
        "CVPGET var=X HTTP/1.0\r\n\r\n",                                // a CVP method
        "GET /ZZCVPOP?op=CVPGET&var=X HTTP/1.0\r\n\r\n",                // the CVP door
        "HEAD /index.htm HTTP/1.0\r\n\r\n",
    };
    for (const char* request : rows) {
        int whole = LoopbackConnect(httpPort, own.c_str());
        ASSERT_TRUE(LoopbackSend(whole, std::string(request)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ServerPass();
        std::string expected = LoopbackReceiveUntilClose(whole);
        LoopbackClose(whole);
        ASSERT_NE(expected, "") << request;

        int fd = LoopbackConnect(httpPort, own.c_str());
        ASSERT_GE(fd, 0);
        DrippingClient client(fd, request);
        for (int i = 0; i < 2000 && !client.done; i++) {
            ServerPass();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(client.done) << request;
        EXPECT_EQ(client.reply, expected) << request;
    }
}

// The pass after the idle wait acts on what the wait saw ready. A connection and a datagram both
// waiting: the connection is served first (its set shows in the datagram's get), both in one pass.
// What came after a wait that saw nothing is not lost: the next wait ends at once and its pass
// serves it, and passes that follow each other without a wait (as a resident slice runs them) do
// not pass it over either.
TEST_F(ServerCore, APassServesWhatItsWaitSawInTheOrderOfItsSteps) {
    std::string out;
    ASSERT_TRUE(Init(&out));
    StoreCreate("X", "old");
    int udp = LoopbackUdpOpen(0, own.c_str());
    char reply[1100];
    struct Row { const char* why; bool quietWaitFirst; bool waitAfterSending; };
    const Row rows[] = {
        {"both ready when the wait looks", false, true},
        {"both came after a wait that saw nothing", true, true},
        {"both came after a wait, passes without a wait since", true, false},
    };
    int value = 0;
    for (const Row& r : rows) {
        std::string set = "CVPSET var=X&val=v" + std::to_string(++value) + " HTTP/1.0\r\n\r\n";
        if (r.quietWaitFirst) CpuHalt();
        int tcp = LoopbackConnect(httpPort, own.c_str());
        ASSERT_TRUE(LoopbackSend(tcp, set));
        ASSERT_TRUE(LoopbackUdpSend(udp, udpPort, std::string("CVPGET var=X HTTP/1.0\r\n\r\n"), own.c_str()));
        if (r.waitAfterSending) {
            uint32_t before = BiosTickCount();
            CpuHalt();
            EXPECT_EQ(BiosTickCount(), before) << r.why << ": the wait ended at once";
            ServerPass();
        } else {
            ServerPass();
            ServerPass();
        }
        EXPECT_EQ(LoopbackReceiveUntilClose(tcp), "HTTP/1.0 200 OK\r\nServer: OzniWeb/2.1 (DOS)\r\nContent-Type: text/html\r\n\r\n0\r\n\r\n")
            << r.why;
        int n = LoopbackUdpReceive(udp, reply, sizeof reply, 1000);
        EXPECT_EQ(n > 0 ? std::string(reply, static_cast<size_t>(n)) : "(lost)",
                  "\r\n0\r\nval=v" + std::to_string(value) + "\r\n\r\n") << r.why;
        LoopbackClose(tcp);
    }
    LoopbackClose(udp);
}
