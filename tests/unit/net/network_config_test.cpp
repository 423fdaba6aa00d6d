// The network keys, the configuration file reader, the PPP probe and the start-up messages.
#include <cstdlib>
#include <fstream>
#include <string>

#include "net/network_config.h"
#include "net/socket.h"
#include "platform/irq/interrupts.h"
#include "platform/stack/stack.h"
#include "platform/stack/stack_start.h"
#include "tests/support/platform_fixture.h"

namespace {

// The longest dotted address has 15 characters, so 20 bytes hold it with its NUL.
std::string Dotted(uint32_t addr) {
    char text[20];
    StackAddressToDotted(addr, text, sizeof text);
    return text;
}

// The settings as one line, so that a row can expect a part of it.
std::string Describe() {
    const NetworkSettings& n = StackSettings;
    std::string d = "ip=" + Dotted(n.ownAddress) + " mask=" + Dotted(n.netmask) + " gw=";
    for (int i = 0; i < n.gatewayCount; ++i) {
        const Gateway& g = n.gateways[i];
        d += (i ? ";" : "") + Dotted(g.gateway);
        // A default route has neither subnet nor mask and shows its gateway alone; a subnet route
        // reads gateway/subnet/mask.
        if (g.subnet || g.mask) d += "/" + Dotted(g.subnet) + "/" + Dotted(g.mask);
    }
    d += " ns=";
    for (int i = 0; i < n.nameServerCount; ++i) d += (i ? "," : "") + Dotted(n.nameServers[i]);
    d += " host=" + std::string(n.hostName) + "| dom=" + std::string(n.domainsList) + "|";
    d += " bootp=" + std::to_string(n.bootpWanted) + " ppp=" + std::to_string(n.pppConfigAllowed);
    d += " delay=" + std::to_string(n.sockDelay) + " mss=" + std::to_string(n.mss);
    d += " bootpto=" + std::to_string(n.bootpTimeout) + " server=" + Dotted(n.bootpServer);
    return d;
}

// A fake "PPPD220F" driver for the vector table; its answers are set per test.
struct FakePpp {
    // The "PKT DRVR" signature starts at byte 3, which is the byte the probe test overwrites to
    // spoil it.
    uint8_t entry[12] = {0xEB, 0x0A, 0x90, 'P', 'K', 'T', ' ', 'D', 'R', 'V', 'R', 0};
    char name[9] = "PPPD220F";
    // The two carry switches make the matching driver call report failure, which it does through
    // the carry flag.
    bool infoCarry = false;
    bool blockCarry = false;
    uint32_t own = 0, peer = 0, ns1 = 0, ns2 = 0;
    // Stays zero until FakeDriver is asked for it. Its 38 bytes are the length the driver insists
    // on in BX.
    uint8_t block[38] = {};
};
// Global because interrupt handlers and far routines get nothing but a register record. Tests
// assign a new value to it and never move it, so the pointers handed out to entry, name and block
// stay valid.
FakePpp g_fake;

// Returns 32 bits in two registers, the low half in AX and the high half in DX: 0x0A400005 gives
// AX 0x0005 and DX 0x0A40.
void Answer(RegisterRecord* regs, uint32_t addr) {
    regs->ax = static_cast<uint16_t>(addr & 0xFFFF);
    regs->dx = static_cast<uint16_t>(addr >> 16);
}
// The block holds one routine for each address and a call carries no selector, so each address
// needs a function of its own.
void FakeOwn(RegisterRecord* r) { Answer(r, g_fake.own); }
void FakePeer(RegisterRecord* r) { Answer(r, g_fake.peer); }
void FakeNs1(RegisterRecord* r) { Answer(r, g_fake.ns1); }
void FakeNs2(RegisterRecord* r) { Answer(r, g_fake.ns2); }

// Stores the token with its lowest byte first: 0x00010002 becomes 02 00 01 00. The bytes are
// written one by one, so neither the offset's alignment nor the host's byte order matters.
void Put(int offset, InterruptHandler routine) {
    uint32_t token = FarRoutineAddress(routine);
    for (int i = 0; i < 4; ++i) g_fake.block[offset + i] = static_cast<uint8_t>(token >> (8 * i));
}

void FakeDriver(RegisterRecord* regs) {
    uint8_t function = RegHigh(regs->ax);
    // Failure is the starting point, so an unknown function, or 0x80 with a length other than 38
    // in BX, returns with carry set.
    bool carry = true;
    if (function == 1) {
        carry = g_fake.infoCarry;
        regs->farData = g_fake.name;
    } else if (function == 0x80 && regs->bx == 38) {
        carry = g_fake.blockCarry;
        // The tokens are written anew at each call, because assigning a fresh FakePpp clears the
        // block.
        Put(PPP_OWN_ADDRESS, FakeOwn);
        Put(PPP_PEER_ADDRESS, FakePeer);
        Put(PPP_NAME_SERVER_1, FakeNs1);
        Put(PPP_NAME_SERVER_2, FakeNs2);
        regs->farData = g_fake.block;
    }
    // Changes the carry bit alone and leaves the caller's other flags as they were.
    regs->flags = static_cast<uint16_t>(carry ? regs->flags | FLAG_CARRY : regs->flags & ~FLAG_CARRY);
}

// The entry bytes go into the vector along with the handler, since the probe tells a packet driver
// by the signature in them.
void InstallFake(uint8_t vector) { SetVector(vector, InterruptVector{FakeDriver, g_fake.entry, sizeof g_fake.entry}); }

class NetworkConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform.SetUp(true);
        InterruptsResetForTest();
        SockResetForTest();
        StackSettingsReset();
        g_fake = FakePpp{};
        const char* netif = getenv("OZNI_NETIF");
        // Copied before unsetenv, after which the pointer from getenv may no longer be good.
        // hadNetif tells a variable that was unset from one that was empty, so TearDown can
        // restore either.
        savedNetif = netif ? netif : "";
        hadNetif = netif != nullptr;
        unsetenv("OZNI_NETIF");
        // The duplicate address check reads this file in the test's own directory, so its outcome
        // depends on the lines a test writes and not on the host's real neighbours.
        neighbours = std::string(platform.DriveDir()) + "/arp";
        WriteNeighbours("");
        StackSetNeighbourTableForTest(neighbours.c_str());
    }
    void TearDown() override {
        if (hadNetif) setenv("OZNI_NETIF", savedNetif.c_str(), 1);
        else unsetenv("OZNI_NETIF");
        StackSetNeighbourTableForTest(nullptr);
        // Counted before SockResetForTest, which would hide a socket or a block that the test left
        // in use.
        EXPECT_EQ(SockSlotsInUse(), 0);
        EXPECT_EQ(SockBlocksInUse(), 0);
        SockResetForTest();
        InterruptsResetForTest();
        StackSettingsReset();
        platform.TearDown();
    }
    // OZNI.CFG is the file ReadNetworkConfig reads when it is given no name.
    void Config(const std::string& text) { platform.WriteFile("OZNI.CFG", text.data(), text.size()); }
    void WriteNeighbours(const std::string& lines) {
        // Opening the stream empties the file, so each call replaces the whole table. The stream
        // is a temporary and closes at the end of the statement, which leaves the text complete on
        // disk for the next reader. The heading has the form of the Linux ARP table.
        std::ofstream(neighbours) << "IP address       HW type     Flags       HW address            Mask     Device\n"
                                  << lines;
    }

    PlatformFixture platform;
    std::string neighbours, savedNetif;
    bool hadNetif = false;
};

}  // namespace

TEST_F(NetworkConfigTest, ReaderAppliesLinesAsWritten) {
    struct Case {
        const char* file;
        const char* expect;
    } cases[] = {
        {"my_ip = 10.1.2.3\n", "ip=10.1.2.3 "},                        // lower-case key, spaces dropped
        {"IP=10.9.8.7\r\n", "ip=10.9.8.7 "},                            // IP is MY_IP; CR LF ends a line
        {"MY_IP=10.1.2.3", "ip=0.0.0.0 "},                              // the last line has no line end
        {"HOSTNAME=\"a b#c;d=e\"\n", "host=a b#c;d=e|"},                // quotes keep spaces, # ; and =
        {"HOSTNAME=ab # comment\n", "host=ab|"},                        // a comment ends the line
        {"; HOSTNAME=no\nHOSTNAME=yes\n", "host=yes|"},                 // a comment line
        {"HOST NAME=x\ty z\n", "host=xyz|"},                            // spaces and tabs dropped anywhere
        {"HOSTNAME=a=b\n", "host=ab|"},                                 // a second = is dropped
        {"\"HOSTNAME\"=q\n", "host=q|"},                                // a quoted name
        {"=lonely\nHOSTNAME=\n", "host=|"},                             // no name, no value: ignored
        {"NAMESERVER=1.1.1.1\nnameserver=1.1.1.1\nNAMESERVER=2.2.2.2\nNAMESERVER=3.3.3.3\n",
         "ns=1.1.1.1,2.2.2.2 "},                                        // two distinct servers kept
        {"NAMESERVER=0.0.0.0\n", "ns= "},                               // 0 is never stored
        {"MY_IP=bootp\nMY_IP=10.0.0.9\n", "ip=10.0.0.9 "},              // the address is set...
        {"MY_IP=bootp\nMY_IP=10.0.0.9\n", "bootp=1"},                   // ...and BOOTP stays wanted
        {"NOPPPCONFIG\n", "ppp=1"},                                     // no value: ignored
        {"NOPPPCONFIG=1\n", "ppp=0"},                                   // any value switches PPP off
        {"NETMASK=255.255.255.0\n", "mask=255.255.255.0 "},
        {"GATEWAY=10.0.0.1\nGATEWAY=10.0.0.2,10.1.0.0,255.255.0.0\n",
         "gw=10.0.0.1;10.0.0.2/10.1.0.0/255.255.0.0 "},                 // default route, then a subnet route
        {"SOCKDELAY=45s\nMSS=-1\n", "delay=45 mss=65535"},              // leading numbers, kept in 16 bits
        {"SOCKDELAY=abc\n", "delay=0 "},                                // no digits: 0
        {"BOOTP=10.0.0.67\nBOOTPTO=5\n", "bootpto=5 server=10.0.0.67"},
        {"FOO=bar\nHTTP_PORT=80\n", "ip=0.0.0.0 mask=255.255.254.0 gw= ns= host=|"},   // other keys ignored
    };
    for (const Case& c : cases) {
        // Without this, a value from one row would still stand in the next; the last row expects
        // the defaults, with a netmask of 255.255.254.0.
        StackSettingsReset();
        Config(c.file);
        ASSERT_EQ(ReadNetworkConfig(nullptr), 0);
        EXPECT_NE(Describe().find(c.expect), std::string::npos) << c.file << "\n  gave " << Describe();
    }
}

TEST_F(NetworkConfigTest, OverlongNamesAndValuesAreCut) {
    // Of the 100 characters 79 are kept, and of the 60 in the host name 50.
    std::string longValue(100, 'd');
    std::string longHost(60, 'h');
    // A name cut at 79 characters is no known key; values are cut at their buffers.
    Config("HOSTNAME" + std::string(90, 'X') + "=never\nDOMAINSLIST=" + longValue + "\nHOSTNAME=" + longHost + "\n");
    ASSERT_EQ(ReadNetworkConfig(nullptr), 0);
    EXPECT_EQ(std::string(StackSettings.domainsList), std::string(79, 'd'));
    EXPECT_EQ(std::string(StackSettings.hostName), std::string(50, 'h'));
}

TEST_F(NetworkConfigTest, MissingFileIsReportedAndKeysApplyDirectly) {
    EXPECT_EQ(ReadNetworkConfig("NOFILE.CFG"), -1);
    ApplyNetworkKey("NetMask", "255.0.0.0");
    EXPECT_EQ(Dotted(StackSettings.netmask), "255.0.0.0");
    for (int i = 0; i < 14; ++i) ApplyNetworkKey("GATEWAY", ("10.0.0." + std::to_string(i + 1)).c_str());
    EXPECT_EQ(StackSettings.gatewayCount, MAX_GATEWAYS);
}

TEST_F(NetworkConfigTest, PrintWritesToTheScreenAsTheLineIsRead) {
    Config("PRINT=hello\nPRINT=\"two words\"\nMY_IP=127.0.0.1\n");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ASSERT_EQ(ReadNetworkConfig(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // PRINT ends its text with LF CR, while the start-up messages tested further down end with CR
    // LF. The quotes are gone but the space between them stays.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "hello\n\rtwo words\n\r");
}

TEST_F(NetworkConfigTest, PppProbeFindsOnlyASignedPppDriverThatAnswers) {
    EXPECT_EQ(PppProbe(), nullptr) << "an empty table";
    struct Case {
        uint8_t vector;
        const char* name;
        uint8_t signatureByte;   // entry byte 3
        bool infoCarry, blockCarry;
        bool found;
    } cases[] = {
        {0x61, "PPPD220F", 'P', false, false, true},    // the usual place
        {0x7E, "PPPD220F", 'P', false, false, true},    // the last searched vector
        {0x67, "PPPD220F", 'P', false, false, false},   // 0x67 is not searched
        {0x70, "PPPD220F", 'P', false, false, false},   // nor 0x70..0x77
        {0x61, "PPPD220F", 'X', false, false, false},   // no "PKT DRVR" signature
        {0x61, "ETHERDRV", 'P', false, false, false},   // a packet driver, but not PPP
        {0x61, "PPPD220F", 'P', true, false, false},    // the information call failed
        {0x61, "PPPD220F", 'P', false, true, false},    // the block call failed
    };
    for (const Case& c : cases) {
        // Takes out the driver of the row before. Left at 0x61, it would be found in the rows that
        // place theirs at 0x67 or 0x70 and expect nothing.
        InterruptsResetForTest();
        g_fake = FakePpp{};
        // name has 9 bytes, enough for the 8 characters of either driver name and the NUL.
        snprintf(g_fake.name, sizeof g_fake.name, "%s", c.name);
        g_fake.entry[3] = c.signatureByte;
        g_fake.infoCarry = c.infoCarry;
        g_fake.blockCarry = c.blockCarry;
        g_fake.own = StackAddress(10, 0, 0, 5);
        InstallFake(c.vector);
        PppConfigBlock* block = PppProbe();
        EXPECT_EQ(block != nullptr, c.found) << "vector " << int(c.vector) << " " << c.name;
        if (block) {
            EXPECT_EQ(memcmp(block->bytes, g_fake.block, sizeof g_fake.block), 0);
        }
    }
}

TEST_F(NetworkConfigTest, StartWithAnAddressPrintsNothing) {
    Config("MY_IP=127.0.0.1\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(SockStartup(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Dotted(StackOwnAddress()), "127.0.0.1");
    EXPECT_FALSE(VectorIsNull(0x60)) << "the packet driver stand-in is in place";
}

TEST_F(NetworkConfigTest, PppDriverGivesTheLinkAndOverridesNetmaskAndBootp) {
    g_fake.own = StackAddress(10, 64, 0, 5);
    g_fake.peer = StackAddress(10, 64, 0, 1);
    g_fake.ns1 = StackAddress(10, 64, 0, 53);
    InstallFake(0x61);
    setenv("OZNI_NETIF", "lo", 1);   // BOOTP could not succeed here: it must not be run
    Config("MY_IP=bootp\nNETMASK=255.255.255.0\n");
    // The own address is listed as another station's, which would bring the duplicate warning if
    // the check ran.
    WriteNeighbours("10.64.0.5        0x1         0x2         00:11:22:33:44:55     *        eth0\n");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(StackStart());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no duplicate check with PPP";
    // Position 0 ties the match to the start of the line. The second name server is left at zero
    // and must not be listed.
    EXPECT_EQ(Describe().find("ip=10.64.0.5 mask=255.0.0.0 gw=10.64.0.1 ns=10.64.0.53 "), 0u) << Describe();
}

TEST_F(NetworkConfigTest, NoPppConfigIgnoresTheDriver) {
    g_fake.own = StackAddress(10, 64, 0, 5);
    InstallFake(0x61);
    Config("NOPPPCONFIG=yes\nMY_IP=127.0.0.1\n");
    EXPECT_TRUE(StackStart());
    EXPECT_EQ(Dotted(StackOwnAddress()), "127.0.0.1");
}

TEST_F(NetworkConfigTest, BootpWithoutAnAddressFailsAfterItsTimeOut) {
    setenv("OZNI_NETIF", "lo", 1);   // the loopback interface never has a BOOTP address
    Config("PRINT=first\nMY_IP=bootp\nBOOTPTO=2\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(SockStartup(), -1);
    EXPECT_EQ(SockErrno, SOCK_ENETDOWN);
    // The PRINT text comes first because it is written while the file is being read, before BOOTP
    // is tried.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "first\n\rBOOTP failed\r\n");
}

TEST_F(NetworkConfigTest, OwnAddressInTheNeighbourTableWarnsAndStartsAnyway) {
    Config("MY_IP=10.77.0.9\n");
    // Flags of 0x2 mark a completed entry, one whose hardware address is known. The second half of
    // the test uses 0x0 and expects no warning for the same address.
    WriteNeighbours("10.77.0.9        0x1         0x2         00:11:22:33:44:55     *        eth0\n");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(StackStart());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nWARNING: duplicate IP address detected\r\n");
    // An entry that was asked for but never answered is no other station.
    WriteNeighbours("10.77.0.9        0x1         0x0         00:00:00:00:00:00     *        eth0\n");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(StackStart());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(NetworkConfigTest, EthipTakesTheAddressOnlyForOurHardwareAddress) {
    uint8_t mac[6];
    if (!StackHardwareAddress(mac)) GTEST_SKIP() << "this host shows no hardware address";
    char own[32], other[32];
    snprintf(own, sizeof own, "%02x:%02x:%02x:%02x:%02x:%02x,10.3.3.3", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    // Flipping the lowest bit of the last byte gives an address that differs from ours in one bit:
    // 0x55 becomes 0x54.
    snprintf(other, sizeof other, "%02X%02X%02X%02X%02X%02X,10.4.4.4", mac[0], mac[1], mac[2], mac[3], mac[4],
             static_cast<uint8_t>(mac[5] ^ 1));
    // The foreign entry goes first, while the own address is still 0; after the matching one, a
    // wrongly accepted entry could go unnoticed.
    ApplyNetworkKey("ETHIP", other);
    EXPECT_EQ(StackOwnAddress(), 0u);
    ApplyNetworkKey("ETHIP", own);
    EXPECT_EQ(Dotted(StackOwnAddress()), "10.3.3.3");
}

TEST_F(NetworkConfigTest, MissingPacketDriverHaltsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test program again for the child and runs this test from its
    // beginning, SetUp included. SetUp removes OZNI_NETIF, so the variable has to be set here,
    // ahead of EXPECT_EXIT, for the child to see it.
    setenv("OZNI_NETIF", "nosuchif0", 1);
    EXPECT_EXIT(StackStart(), testing::ExitedWithCode(1), "NO PACKET DRIVER FOUND\r\nProgram halted\r\n");
}
