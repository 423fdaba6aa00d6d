// Name lookups through the configured name servers, against a fake name server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "net/network_config.h"
#include "net/socket.h"
#include "platform/stack/stack.h"
#include "platform/stack/stack_start.h"
#include "tests/support/loopback_client.h"
#include "tests/support/platform_fixture.h"

namespace {

// The name asked about in a query, "" when the query cannot be read.
std::string QueryName(const uint8_t* m, int n) {
    // Labels start at offset 12, behind the fixed DNS header, each one a length byte followed by
    // its characters. A 5 with "relay" and a 4 with "test" give "relay.test": the step is 1 plus
    // the length, and a zero length ends the name.
    std::string name;
    for (int at = 12; at < n && m[at] != 0; at += 1 + m[at]) {
        if (at + 1 + m[at] > n) return "";
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(m + at + 1), m[at]);
    }
    return name;
}

// Answers A queries for one name; every other name does not exist. Serves until stopped.
class FakeNameServer {
public:
    FakeNameServer(const std::string& known, uint32_t addr) : known_(known), addr_(addr) {
        fd_ = LoopbackUdpOpen(0);
        port = LoopbackLocalPort(fd_);
        // The thread starts last because Serve uses the socket as soon as it runs.
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeNameServer() {
        // The order matters: the flag ends the loop, the join waits out the current receive, and
        // only then is the socket closed, so Serve never uses a closed descriptor.
        stop_ = true;
        thread_.join();
        LoopbackClose(fd_);
    }
    uint16_t port = 0;
    std::atomic<int> queries{0};

private:
    void Serve() {
        // The bound ends the thread even without a stop. With no traffic, 200 rounds of 25 ms last
        // about five seconds.
        for (int round = 0; round < 200 && !stop_; ++round) {
            uint8_t q[512];
            uint16_t from = 0;
            int n = LoopbackUdpReceive(fd_, q, sizeof q, 25, &from);
            // Covers a receive that brought nothing as well as a message too short for a header;
            // neither counts as a query.
            if (n < 12) continue;
            ++queries;
            uint8_t r[600];
            // The reply starts as a copy of the query, so it carries the same id and question. At
            // most 512 bytes plus 16 of answer fit in r.
            memcpy(r, q, static_cast<size_t>(n));
            bool hit = QueryName(q, n) == known_;
            r[2] = 0x81;
            r[3] = hit ? 0x80 : 0x83;   // answer; "no such name" for the others
            r[7] = hit ? 1 : 0;
            int length = n;
            if (hit) {
                const uint8_t answer[12] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
                memcpy(r + length, answer, sizeof answer);
                // The address goes out exactly as StackAddress laid it out in memory, without a
                // swap.
                memcpy(r + length + 12, &addr_, 4);
                length += 16;
            }
            LoopbackUdpSend(fd_, from, r, static_cast<size_t>(length));
        }
    }
    std::string known_;
    uint32_t addr_;
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ResolverTest : public ::testing::Test {
protected:
    // The clock stands still: a lookup's time-out never passes while the fake server answers.
    void SetUp() override {
        platform.SetUp(false);
        StackSettingsReset();
    }
    void TearDown() override {
        // Clears the port a test set, so that no later lookup goes to a fake server that has
        // closed.
        StackSetDnsPortForTest(0);
        StackSettingsReset();
        platform.TearDown();
    }
    PlatformFixture platform;
};

}  // namespace

TEST_F(ResolverTest, NameIsTriedAsGivenThenWithEachDomainSuffix) {
    FakeNameServer server("relay.second.test", StackAddress(10, 5, 5, 5));
    StackSetDnsPortForTest(server.port);
    ApplyNetworkKey("NAMESERVER", "127.0.0.1");
    ApplyNetworkKey("DOMAINSLIST", "first.test,second.test");
    hostent* h = gethostbyname("relay");
    ASSERT_NE(h, nullptr);
    uint32_t addr;
    memcpy(&addr, h->h_addr_list[0], 4);
    EXPECT_EQ(addr, StackAddress(10, 5, 5, 5));
    // Checked before the next lookup, which sends queries of its own and would raise the count.
    EXPECT_EQ(server.queries, 3) << "relay, relay.first.test, relay.second.test";
    EXPECT_EQ(gethostbyname("nowhere"), nullptr);
}

TEST_F(ResolverTest, HostNameInMyIpIsLookedUpWithTheServersKnownSoFar) {
    FakeNameServer server("station.test", StackAddress(10, 6, 6, 6));
    StackSetDnsPortForTest(server.port);
    // Must come before MY_IP: the host name is looked up while that key is applied.
    ApplyNetworkKey("NAMESERVER", "127.0.0.1");
    ApplyNetworkKey("MY_IP", "station.test");
    EXPECT_EQ(StackOwnAddress(), StackAddress(10, 6, 6, 6));
}

TEST_F(ResolverTest, SilentNameServerGivesUpAfterTheLookupTimeOut) {
    // SetUp left the clock standing still, and then the time-out would never pass.
    ClockSetManual(&PLATFORM_FIXTURE_START, true);
    int silent = LoopbackUdpOpen(0);   // receives the query and never answers
    StackSetDnsPortForTest(LoopbackLocalPort(silent));
    ApplyNetworkKey("NAMESERVER", "127.0.0.1");
    ApplyNetworkKey("DOMAINTO", "2");
    EXPECT_EQ(StackResolve("quiet.test"), 0u);
    // Kept open until the lookup is over, since a closed port could make the host report a refusal
    // instead of silence.
    LoopbackClose(silent);
}
