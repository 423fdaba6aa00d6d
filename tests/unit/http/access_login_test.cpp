// Logins: tokens against Base64 and hashed lines, and the pause of an address that guesses, on
// the manual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/http/access_control.h"
#include "protocol/protocol.h"
#include "server/http/login_pause.h"
#include "tests/support/platform_fixture.h"

namespace {

// "openssl passwd -6 -salt fixedsalt1234567 change-me" and "openssl passwd -5 -salt fixedsalt pw".
const char ADMIN_HASH[] =
    "$6$fixedsalt1234567$cYkkmANtPE6sZ8Q9vuOLpmtMsnPgokCL4ZwIIWc5xe3m48EwkPCSe8m.kWXW70IZYHErQjJ9il9L0.gkcy4yv.";
const char OWNER_HASH[] = "$5$fixedsalt$UFbrsPrMdrtQzKXDR5PvKkKCA03sh5.F1aEwMvvygk9";
const char ADMIN_TOKEN[] = "YWRtaW46Y2hhbmdlLW1l";   // admin:change-me
const char OWNER_TOKEN[] = "b3duZXI6cHc=";           // owner:pw
const char WRONG_TOKEN[] = "YWRtaW46Z3Vlc3M=";       // admin:guess

constexpr uint32_t PEER_A = 0x0100007F;   // 127.0.0.1 in network order
constexpr uint32_t PEER_B = 0x0200007F;

class Logins : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        AccessReset();
        ASSERT_TRUE(AddAccessEntry((std::string("/rcc;admin;") + ADMIN_HASH).c_str()));
        ASSERT_TRUE(AddAccessEntry((std::string("/own;owner;") + OWNER_HASH).c_str()));
        ASSERT_TRUE(AddAccessEntry((std::string("/b64;note;") + ADMIN_TOKEN).c_str()));
    }
    void TearDown() override {
        AccessReset();
        PlatformTest::TearDown();
    }
    // The access decision for a request from `peer`.
    static bool Opens(const char* path, const char* token, uint32_t peer = PEER_A) {
        HttpRequest req = {};
        char path_[64];
        strncpy(path_, path, sizeof path_ - 1);
        path_[sizeof path_ - 1] = '\0';
        req.path = path_;
        strncpy(req.auth, token, sizeof req.auth - 1);
        req.peerAddr = peer;
        char realm[REALM_SIZE];
        return CheckRequestAccess(&req, realm);
    }
    static void Seconds(uint32_t n) { ClockAdvanceTicks(n * 1000 / MS_PER_TICK + 1); }
};

TEST_F(Logins, TokensAgainstBase64AndHashedLines) {
    const struct {
        const char* why;
        const char* path;
        const char* token;
        bool opens;
        bool counted;
    } rows[] = {
        {"a SHA-512 line opens for its user's token", "/rcc/x", ADMIN_TOKEN, true, false},
        {"the same token again, from what was verified", "/rcc/y", ADMIN_TOKEN, true, false},
        {"a SHA-256 line", "/own/x", OWNER_TOKEN, true, false},
        {"the right password under another user's name", "/own/x", "YWRtaW46cHc=", false, true},   // admin:pw
        {"a wrong password", "/rcc/x", WRONG_TOKEN, false, true},
        {"no token: a browser's first try, not counted", "/rcc/x", "", false, false},
        {"a token that is no Base64", "/rcc/x", "!!!!", false, true},
        {"a token without a colon", "/rcc/x", "YWRtaW4=", false, true},   // admin
        {"the hash itself is no token", "/rcc/x", ADMIN_HASH, false, true},
        {"a Base64 line: the token, exactly", "/b64/x", ADMIN_TOKEN, true, false},
        {"a Base64 line: case counts", "/b64/x", "ywrtaw46y2hhbmdllw1l", false, true},
        {"an unprotected path", "/open", "", true, false},
    };
    for (const auto& r : rows) {
        uint32_t before = LoginFailCount;
        EXPECT_EQ(Opens(r.path, r.token, PEER_B), r.opens) << r.why;
        EXPECT_EQ(LoginFailCount - before, r.counted ? 1u : 0u) << r.why;
    }
    // The server's own look (the start-up's check of the sample login) reads the same lines.
    char realm[REALM_SIZE];
    EXPECT_TRUE(CheckAccess("/rcc", ADMIN_TOKEN, realm));
    EXPECT_FALSE(CheckAccess("/rcc", WRONG_TOKEN, realm));
}

TEST_F(Logins, AnAddressThatGuessesPausesAloneAndTheDoublingPauseEnds) {
    // Five refused tokens change nothing; the sixth starts a minute's pause, in which even the
    // right token is refused, and counted as the guesses are.
    for (int i = 0; i < 5; i++) EXPECT_FALSE(Opens("/rcc", WRONG_TOKEN));
    EXPECT_TRUE(Opens("/rcc", ADMIN_TOKEN));
    EXPECT_FALSE(Opens("/rcc", WRONG_TOKEN));
    EXPECT_TRUE(LoginPaused(PEER_A, static_cast<uint32_t>(ClockMonotonicMs())));
    uint32_t before = LoginFailCount;
    EXPECT_FALSE(Opens("/rcc", ADMIN_TOKEN));
    EXPECT_FALSE(Opens("/b64", ADMIN_TOKEN));   // every protected path
    EXPECT_EQ(LoginFailCount - before, 2u);
    EXPECT_TRUE(Opens("/open", ""));            // the rest is served
    EXPECT_TRUE(Opens("/rcc", ADMIN_TOKEN, PEER_B));   // and so is another address
    Seconds(59);
    EXPECT_FALSE(Opens("/rcc", ADMIN_TOKEN));
    Seconds(2);
    EXPECT_TRUE(Opens("/rcc", ADMIN_TOKEN));
    // Guessing on: the next pause lasts two minutes.
    for (int i = 0; i < 6; i++) EXPECT_FALSE(Opens("/rcc", WRONG_TOKEN));
    Seconds(61);
    EXPECT_FALSE(Opens("/rcc", ADMIN_TOKEN));
    Seconds(60);
    EXPECT_TRUE(Opens("/rcc", ADMIN_TOKEN));
    // Refusals spread wider than a minute never pause.
    for (int i = 0; i < 12; i++) {
        EXPECT_FALSE(Opens("/rcc", WRONG_TOKEN, PEER_B));
        Seconds(13);
    }
    EXPECT_TRUE(Opens("/rcc", ADMIN_TOKEN, PEER_B));
}

TEST_F(Logins, TheTableForgetsTheAddressHeardFromLongestAgo) {
    for (int i = 0; i < 6; i++) EXPECT_FALSE(Opens("/rcc", WRONG_TOKEN));
    EXPECT_FALSE(Opens("/rcc", ADMIN_TOKEN));   // paused
    // As many other addresses as the table holds, each once, later.
    for (uint32_t n = 1; n <= LOGIN_ADDRESSES; n++) {
        Seconds(1);
        EXPECT_FALSE(Opens("/rcc", WRONG_TOKEN, PEER_A + (n << 24) + 0x10000));
    }
    EXPECT_TRUE(Opens("/rcc", ADMIN_TOKEN));   // forgotten: the memory stays fixed
}

}  // namespace
