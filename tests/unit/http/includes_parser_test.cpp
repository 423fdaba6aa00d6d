// Finding and parsing include tags, and the server variables.
#include <gtest/gtest.h>

#include <string>

#include "net/socket.h"
#include "server/core/clocks.h"
#include "server/main/server_pass.h"
#include "server/core/settings.h"
#include "server/http/access_control.h"
#include "server/http/includes.h"
#include "tests/support/platform_fixture.h"

namespace {

// The offset is the number of leading bytes that can go out as text: up to the first "<!--#", or
// up to a beginning of it that the end of the bytes cuts off, or else the whole length. "text<!--"
// gives 4 because a '#' may still follow, while "<!-- note -->" gives 13 because a blank has
// already ruled a tag out. In "<<!--#svar" the first '<' is text and the search must start again
// at the second, giving 1.
TEST(FindTagStart, Rows) {
    const struct {
        const char* why;
        std::string bytes;
        int offset;
    } rows[] = {
        {"no tag: all of it is text", "<p>plain</p>", 12},
        {"a tag at the start", "<!--#echo var=\"X\" -->", 0},
        {"text before a tag", "ab<!--#svar=\"VER\" -->", 2},
        {"a plain comment is text", "<!-- note -->", 13},
        {"a '<' right before the tag", "<<!--#svar=\"VER\" -->", 1},
        {"ends with '<'", "text<", 4},
        {"ends with '<!'", "text<!", 4},
        {"ends with '<!-'", "text<!-", 4},
        {"ends with '<!--'", "text<!--", 4},
        {"a broken beginning before the end is text", "<!-x", 4},
        {"an opener's '!' without its '<' is text", "x!--#svar=\"VER\" -->", 19},
        {"a '!' at the very start, then a tag", "!<!--#svar=\"VER\" -->", 1},
        {"'<!' right before the tag", "<!<!--#svar=\"VER\" -->", 2},
        {"ends with '<' after a '!'", "a!b<", 3},
        {"empty", "", 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(FindTagStart(r.bytes.data(), static_cast<int>(r.bytes.size())), r.offset) << r.why;
}

// Offsets count from the '<': argStart is just past the opening quote, argEnd is at the closing
// quote and tagEnd is just past the '>'. For the echo row the argument starts at 15, its 8
// characters end at 23, and the blank, two dashes and '>' bring tagEnd to 28, where "rest" begins.
// An unknown keyword still needs its quotes to be complete, but its argument runs from 0 to the
// first quote, which is the text the page shows for it.
TEST(ParseTag, Rows) {
    const struct {
        const char* why;
        std::string bytes;
        bool complete;
        int kind, argStart, argEnd, tagEnd;
    } rows[] = {
        {"echo", "<!--#echo var=\"CVP_INP0\" -->rest", true, TAG_ECHO, 15, 23, 28},
        {"exec", "<!--#exec cgi=\"/cgi-bin/x?a\" -->", true, TAG_EXEC, 15, 27, 32},
        {"include", "<!--#include file=\"a.htm\"-->", true, TAG_INCLUDE, 19, 24, 28},
        {"svar", "<!--#svar=\"UPTIME\" -->", true, TAG_SVAR, 11, 17, 22},
        {"keywords in any case", "<!--#ECHO VAR=\"x\" -->", true, TAG_ECHO, 15, 16, 21},
        {"a blank before the keyword: unknown", "<!--# echo var=\"x\" -->", true, TAG_OTHER, 0, 15, 22},
        {"another keyword: unknown, argument from the start", "<!--#config timefmt=\"%H\" -->", true, TAG_OTHER, 0,
         20, 28},
        {"no closing quote in the bytes", "<!--#echo var=\"CVP_INP0 -->", false, 0, 0, 0, 0},
        {"no '>' after the quote", "<!--#echo var=\"X\" --", false, 0, 0, 0, 0},
        {"an unknown tag without any quote", "<!--#config -->", false, 0, 0, 0, 0},
    };
    for (const auto& r : rows) {
        IncludeTag tag = {};
        EXPECT_EQ(ParseTag(r.bytes.data(), static_cast<int>(r.bytes.size()), &tag), r.complete) << r.why;
        // The fields are compared for complete tags alone.
        if (!r.complete) continue;
        EXPECT_EQ(tag.kind, r.kind) << r.why;
        EXPECT_EQ(tag.argStart, r.argStart) << r.why;
        EXPECT_EQ(tag.argEnd, r.argEnd) << r.why;
        EXPECT_EQ(tag.tagEnd, r.tagEnd) << r.why;
    }
}

TEST(ParseTag, LooksNoFurtherThanTheBytesGiven) {
    // The closing quote and '>' lie just beyond the count: the tag is not complete.
    const std::string bytes = "<!--#svar=\"VER\" -->";
    // The closing quote is at offset 14 and the '>' at 18. Counts of 14 and 18 therefore stop just
    // before them, although both bytes are there in memory, and 19 takes in the whole tag.
    IncludeTag tag;
    EXPECT_FALSE(ParseTag(bytes.data(), 14, &tag));
    EXPECT_FALSE(ParseTag(bytes.data(), 18, &tag));
    EXPECT_TRUE(ParseTag(bytes.data(), 19, &tag));
}

// The variables are read from global state, so it is reset on both sides of a test. StartTime is
// not reset here: a test that reads UPTIME sets it first.
class ServerVariables : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        ResetSettings();
        AccessReset();
        HitCount = 0;
    }
    void TearDown() override {
        ResetSettings();
        AccessReset();
        HitCount = 0;
        PlatformTest::TearDown();
    }
    std::string Get(const char* name) {
        char out[64];
        // A non-zero result means that the name is unknown; the marker keeps that apart from an
        // empty value.
        if (ServerVariable(name, out, sizeof out) != 0) return "(none)";
        return out;
    }
};

TEST_F(ServerVariables, EveryName) {
    // UPTIME is shown as days, hours and minutes, so this start time must read 01:02:03.
    StartTime = SecondsNow() - (86400 + 2 * 3600 + 3 * 60);   // up 1 day, 2 hours and 3 minutes
    HitCount = 42;
    LoginFailCount = 3;
    LocalAddress = inet_addr("10.1.2.3");
    EXPECT_EQ(Get("DESC"), PRODUCT_TITLE);
    EXPECT_EQ(Get("VER"), "2.1 build 0912");
    EXPECT_EQ(Get("UPTIME"), "01:02:03");
    EXPECT_EQ(Get("HITS"), "42");
    EXPECT_EQ(Get("LOGINFAILS"), "3");
    EXPECT_EQ(Get("MAXWATCH"), "128");
    EXPECT_EQ(Get("NUMWATCH"), "0");
    EXPECT_EQ(Get("DATE"), "14-03-2026");   // the fixture's clock
    EXPECT_EQ(Get("TIME"), "10:00:00");
    EXPECT_EQ(Get("IPNUMBER"), "10.1.2.3");
    EXPECT_EQ(Get("NETMASK"), "255.255.255.0");
}

TEST_F(ServerVariables, UptimeFollowsTheTickClock) {
    StartTime = SecondsNow();
    EXPECT_EQ(Get("UPTIME"), "00:00:00");
    // 7259 seconds are 2 hours and 59 seconds: the odd seconds are dropped, and one more second
    // completes the minute.
    ClockAdvanceTicks(18u * (2 * 3600 + 59));   // SecondsNow counts 18 ticks a second
    EXPECT_EQ(Get("UPTIME"), "00:02:00");        // minutes are whole
    ClockAdvanceTicks(18u);
    EXPECT_EQ(Get("UPTIME"), "00:02:01");
}

// A name matches when it begins with a variable's name, so trailing characters are ignored and the
// order of the comparisons decides between variables that could both fit.
TEST_F(ServerVariables, NamesMatchIgnoringCaseOverTheVariablesLength) {
    StartTime = SecondsNow();
    EXPECT_EQ(Get("uptime"), "00:00:00");
    EXPECT_EQ(Get("version"), "2.1 build 0912");   // begins with VER
    EXPECT_EQ(Get("DESCRIPTION"), PRODUCT_TITLE);
    EXPECT_EQ(Get("DATETIME"), "14-03-2026");      // DATE is tried before TIME
    EXPECT_EQ(Get("NOSUCH"), "(none)");
    EXPECT_EQ(Get("VE"), "(none)");                // shorter than the variable's name
    EXPECT_EQ(Get(""), "(none)");
}

TEST_F(ServerVariables, TextIsCutToTheRoomGiven) {
    char out[6 + 2];
    // The room of 6 includes the NUL: 5 characters and the NUL fill offsets 0 to 5. The filler at
    // offset 6 shows whether anything was written beyond them.
    memset(out, 0x5A, sizeof out);
    ASSERT_EQ(ServerVariable("DESC", out, 6), 0);
    EXPECT_EQ(std::string(out), std::string(PRODUCT_TITLE).substr(0, 5));
    EXPECT_EQ(out[6], 0x5A);
}

}  // namespace
