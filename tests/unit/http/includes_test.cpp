// Pages sent with their include tags replaced, over loopback.
#include <string>

#include "server/core/settings.h"
#include "server/vars/var_store.h"
#include "server/http/cgi_registry.h"
#include "tests/unit/http/http_fixture.h"

namespace {

// The handler is a plain function without a context argument, so it leaves its findings in
// globals, which SetUp clears because they outlive a test.
std::string HandlerQuery;
int HandlerCalls = 0;

// Records the query and replies at once, from within the call.
void ReplyingHandler(const char* query) {
    HandlerQuery = query;
    HandlerCalls++;
    EXPECT_TRUE(CgiRespondBuffer("/cgi-bin/t", "early", 5));
}

// Serves pages through the whole GET road and compares complete replies. The base SetUp must come
// first, since it sets up the variable store that CVP_INP0 is created in.
class Includes : public HttpTest {
protected:
    void SetUp() override {
        HttpTest::SetUp();
        HandlerQuery.clear();
        HandlerCalls = 0;
        ASSERT_EQ(StoreCreate("CVP_INP0", "ON"), CVP_OK);
    }
    // The replies compared here carry no Content-Length, whether or not the page has tags.
    std::string Page(const std::string& body) { return Ok("text/html", -1, body); }
};

// One page holds a good and a failing case of the tag kinds, with '|' between them so that a wrong
// replacement is easy to place. The first exec tag calls the handler, whose reply is held until
// SendCgiReplies runs; the second therefore finds the same CGI busy and does not call it again. A
// failing tag puts its message into the page, and the tags after it are still replaced. The
// unknown tag is shown up to its first quote, with a blank in place of its '<'.
TEST_F(Includes, EveryTagKind) {
    ASSERT_TRUE(CgiRegister("/cgi-bin/t", ReplyingHandler));
    WebFile("part.txt", "[<!--#echo var=\"CVP_INP0\" -->]");
    WebFile("all.htm",
            "A<!--#echo var=\"CVP_INP0\" -->"
            "|<!--#echo var=\"NOPE\" -->"
            "|<!--#svar=\"ver\" -->"
            "|<!--#svar=\"BOGUS\" -->"
            "|<!--#include file=\"part.txt\" -->"
            "|<!--#include file=\"none.txt\" -->"
            "|<!--#exec cgi=\"/cgi-bin/t?a%3D1&b\" -->"
            "|<!--#exec cgi=\"/cgi-bin/t?again\" -->"
            "|<!--#exec cgi=\"/cgi-bin/rcc\" -->"
            "|<!--#exec cgi=\"/cgi-bin/none?x\" -->"
            "|<!--#config timefmt=\"%H\" -->"
            "|<<!--#SVAR=\"VER\"-->Z");
    EXPECT_EQ(Get("GET /all.htm HTTP/1.0\r\n\r\n"),
              Page("AON"
                   "|<h3>CVP VAR NOPE NOT FOUND</h3>"
                   "|2.1 build 0912"
                   "|<h3>SVAR BOGUS NOT FOUND</h3>"
                   "|[<!--#echo var=\"CVP_INP0\" -->]"   // included files are never parsed
                   "|<h3>INCLUDED FILE C:\\WEB\\none.txt NOT FOUND</h3>"
                   "|"                                   // handed off: nothing in the page
                   "|<h3>CGI /cgi-bin/t IS BUSY</h3>"    // its reply is not sent yet
                   "|<h3>ERROR /cgi-bin/rcc IS NOT A VALID CGI QUERY</h3>"
                   "|<h3>CGI /cgi-bin/none NOT FOUND</h3>"
                   "| !--#config timefmt= [ *** UNKNOWN SSI TAG *** ]"
                   "|<2.1 build 0912Z"));
    EXPECT_EQ(HandlerCalls, 1);
    // The part after the '?' arrives decoded: %3D has become '=' and '&' a blank.
    EXPECT_EQ(HandlerQuery, "a=1 b");
    // The reply given during the page had no connection left to go to: it is dropped.
    SendCgiReplies();
    EXPECT_EQ(CgiSocket("/cgi-bin/t"), -1);
    // A HEAD sends no body, so no tag runs.
    EXPECT_EQ(Get("HEAD /all.htm HTTP/1.0\r\n\r\n"), Page(""));
    EXPECT_EQ(HandlerCalls, 1);
    // TearDown fails a test that leaves a CGI registered.
    EXPECT_TRUE(CgiUnregister("/cgi-bin/t"));
}

TEST_F(Includes, TagsAtPieceBoundariesAndCutTags) {
    // With 1100 characters in its argument the tag is 1120 bytes long, so its end cannot be among
    // the 1024 bytes that start at its opener.
    const std::string unclosed = "<!--#echo var=\"" + std::string(1100, 'y') + "\" -->end";
    const std::string value126(126, 'v');
    // One character over the longest value that echo shows. The store accepts it, yet the page
    // reports the variable as not found.
    const std::string value127(127, 'w');
    ASSERT_EQ(StoreCreate("V126", value126.c_str()), CVP_OK);
    ASSERT_EQ(StoreCreate("V127", value127.c_str()), CVP_OK);
    ASSERT_EQ(StoreCreate("HTML", "<b>&amp;</b>"), CVP_OK);
    // Offsets are chosen against the first 1024 bytes. After 1022 bytes of text they end with
    // "<!", so the opener is completed by later bytes. After 1010 they end with VER, and the
    // closing quote is the first byte beyond them. The long include path is 7 characters of
    // "C:\WEB\" and 60 of name, 67 in all, and its message must still show it whole.
    const struct {
        const char* why;
        std::string page;
        std::string body;
    } rows[] = {
        {"a page without tags goes out as it is", "<p>plain <!-- comment --> text</p>", "<p>plain <!-- comment --> text</p>"},
        {"the opener straddles the first 1024 bytes", std::string(1022, 'x') + "<!--#svar=\"VER\" -->.",
         std::string(1022, 'x') + "2.1 build 0912."},
        {"the argument straddles them", std::string(1010, 'x') + "<!--#svar=\"VER\" -->.",
         std::string(1010, 'x') + "2.1 build 0912."},
        {"a tag not closed within 1024 bytes of its opener is text", unclosed, unclosed},
        {"the file ends in a beginning of an opener", "abc<!-", "abc<!-"},
        {"the file ends in '<'", "abc<", "abc<"},
        {"the file ends inside a tag", "abc<!--#echo var=\"CVP_INP0", "abc<!--#echo var=\"CVP_INP0"},
        {"a value of 126 characters is shown", "<!--#echo var=\"V126\" -->", value126},
        {"one of 127 is not", "<!--#echo var=\"V127\" -->", "<h3>CVP VAR V127 NOT FOUND</h3>"},
        {"values are not escaped", "<!--#echo var=\"HTML\" -->", "<b>&amp;</b>"},
        {"an include path longer than 63 characters",
         "<!--#include file=\"" + std::string(60, 'n') + "\" -->",
         "<h3>INCLUDED FILE C:\\WEB\\" + std::string(60, 'n') + " NOT FOUND</h3>"},
        {"tags follow each other", "<!--#svar=\"VER\" --><!--#echo var=\"CVP_INP0\" -->", "2.1 build 0912ON"},
    };
    for (const auto& r : rows) {
        WebFile("t.htm", r.page);
        EXPECT_EQ(Get("GET /t.htm HTTP/1.0\r\n\r\n"), Page(r.body)) << r.why;
    }
}

// The page is read once: the bytes after a step stay in the buffer and are topped up from the file,
// and a value goes out with the text before it when both fit beside the bytes held after the tag.
TEST_F(Includes, TagsAroundTheBytesHeldAndTheirTopUp) {
    const std::string ver = "<!--#svar=\"VER\" -->";        // 19 bytes, replaced by 14
    const std::string verValue = "2.1 build 0912";
    const std::string wide = "<!--#echo var=\"WIDE\" -->";   // 24 bytes, replaced by 100
    const std::string wideValue(100, 'W');
    ASSERT_EQ(StoreCreate("WIDE", wideValue.c_str()), CVP_OK);
    auto x = [](int n) { return std::string(static_cast<size_t>(n), 'x'); };
    // The tag is 1007 bytes long, so it is read as complete, but its replacement comes to 1030:
    // 1002 bytes of tag text and 28 of message. The cut at 1024 drops the last 6, and "after" must
    // follow directly.
    const std::string config = "<!--#config " + std::string(990, 'c') + "\" -->";
    const std::string configText = " !--#config " + std::string(990, 'c') + " [ *** UNKNOWN SSI TAG *** ]";
    // The lengths put a tag or its replacement on an edge of the 1024 bytes. A 19-byte tag and
    // 1005 bytes of text make the next tag start at 1024; with 995 it starts at 1014, and its
    // first 10 bytes are held before the rest is read. Text of 1000 bytes and the 24-byte tag fill
    // the buffer exactly, while the 100-byte value would need 1100. In the last row the unclosed
    // tag is 1030 bytes long and goes out as text, but the tag behind it is still replaced.
    const struct {
        const char* why;
        std::string page;
        std::string body;
    } rows[] = {
        {"a tag that starts right after the first read, brought in by a top-up", ver + x(1005) + ver + ".",
         verValue + x(1005) + verValue + "."},
        {"a tag cut by the end of the bytes held is read whole after the top-up", ver + x(995) + ver + ".",
         verValue + x(995) + verValue + "."},
        {"a replacement that does not fit beside the text before it", x(1000) + wide + ".",
         x(1000) + wideValue + "."},
        {"a replacement longer than its tag, with no room beside the bytes after it", wide + x(1000) + ver,
         wideValue + x(1000) + verValue},
        {"a replacement longer than its tag, the bytes after it moved up to make room", wide + x(500) + wide + "|",
         wideValue + x(500) + wideValue + "|"},
        {"a replacement longer than its tag, after a shorter one that left it too little room before it",
         ver + "ab" + wide + x(900) + ver, verValue + "ab" + wideValue + x(900) + verValue},
        {"a replacement cut at the buffer's size", config + "after", configText.substr(0, 1024) + "after"},
        {"a page of exactly 1024 bytes that ends in a tag", x(1005) + ver, x(1005) + verValue},
        {"a page of exactly 1024 bytes without tags", x(1024), x(1024)},
        {"a page of exactly 2048 bytes with a tag at each end", ver + x(2010) + ver, verValue + x(2010) + verValue},
        {"a page of exactly 1024 bytes that ends in a beginning of an opener", x(1021) + "<!-", x(1021) + "<!-"},
        {"a tag not closed within 1024 bytes, after a tag and text held before it",
         ver + "ab<!--#echo var=\"" + std::string(1010, 'q') + "\" -->" + ver,
         verValue + "ab<!--#echo var=\"" + std::string(1010, 'q') + "\" -->" + verValue},
    };
    for (const auto& r : rows) {
        WebFile("t.htm", r.page);
        EXPECT_EQ(Get("GET /t.htm HTTP/1.0\r\n\r\n"), Page(r.body)) << r.why;
    }
    // A second tag at every offset around the end of the first read and of the second, after a
    // first tag that leaves fewer than 1024 bytes held.
    for (int before : {990, 1000, 1003, 1004, 1005, 1006, 1010, 1020, 1030, 2000, 2030, 2040}) {
        // The first tag takes 24 bytes, so the second starts at 24 more than the count: 990 puts
        // it at 1014, across the end of the first read, and 1000 puts it exactly at 1024. The
        // short text and third tag behind it show whether the bytes that follow are still taken
        // from the right place.
        WebFile("t.htm", wide + x(before) + ver + x(7) + wide);
        EXPECT_EQ(Get("GET /t.htm HTTP/1.0\r\n\r\n"), Page(wideValue + x(before) + verValue + x(7) + wideValue))
            << before << " bytes before the second tag";
    }
}

TEST_F(Includes, EntityEncodingEscapesTheValueAndPlainEchoKeepsIt) {
    // Escaped, the 126 quotes become 756 bytes, far more than the tag they replace.
    const std::string quotes(126, '"');   // the longest value shown, each byte six bytes escaped
    std::string escapedQuotes;
    for (int i = 0; i < 126; i++) escapedQuotes += "&quot;";
    ASSERT_EQ(StoreCreate("SET", "<script>a&b\"c'</script>"), CVP_OK);
    ASSERT_EQ(StoreCreate("QUOTES", quotes.c_str()), CVP_OK);
    // The '&' of the value is escaped once, and the ampersands that the escapes bring in are left
    // alone.
    const std::string SET_ESCAPED = "&lt;script&gt;a&amp;b&quot;c&#39;&lt;/script&gt;";
    auto x = [](int n) { return std::string(static_cast<size_t>(n), 'x'); };
    // Two rows press the 756-byte value against the buffer. After 1000 bytes of text it cannot
    // share 1024 bytes with them. In the last row 219 bytes follow the tag: with the value they
    // make 975, which fits, but the 100 bytes before it would bring the total to 1075.
    const struct {
        const char* why;
        std::string page;
        std::string body;
    } rows[] = {
        {"plain echo sends the value as it stands", "<!--#echo var=\"SET\" -->", "<script>a&b\"c'</script>"},
        {"entity encoding escapes & < > \" '", "<!--#echo var=\"SET\" encoding=\"entity\" -->", SET_ESCAPED},
        {"the attribute is read ignoring case", "<!--#ECHO VAR=\"SET\" ENCODING=\"Entity\"-->", SET_ESCAPED},
        {"another encoding leaves the value as it stands", "<!--#echo var=\"SET\" encoding=\"none\" -->",
         "<script>a&b\"c'</script>"},
        {"a value without those bytes is unchanged", "<!--#echo var=\"CVP_INP0\" encoding=\"entity\" -->", "ON"},
        {"a missing variable gives its text", "<!--#echo var=\"NOPE\" encoding=\"entity\" -->",
         "<h3>CVP VAR NOPE NOT FOUND</h3>"},
        {"the longest escaped value arrives whole", "<!--#echo var=\"QUOTES\" encoding=\"entity\" -->", escapedQuotes},
        {"... after text that leaves it no room beside it",
         x(1000) + "<!--#echo var=\"QUOTES\" encoding=\"entity\" -->.", x(1000) + escapedQuotes + "."},
        {"... with the bytes after it moved up",
         x(100) + "<!--#echo var=\"QUOTES\" encoding=\"entity\" -->" + x(200) + "<!--#svar=\"VER\" -->",
         x(100) + escapedQuotes + x(200) + "2.1 build 0912"},
    };
    for (const auto& r : rows) {
        WebFile("t.htm", r.page);
        EXPECT_EQ(Get("GET /t.htm HTTP/1.0\r\n\r\n"), Page(r.body)) << r.why;
    }
}

// Both the web root and sub have an index.htm with different text, so the reply shows which
// directory the name was looked up in; "..\" then leads back up to the root. The svar tag inside
// the included file must come out unreplaced.
TEST_F(Includes, IncludePathsAreTakenBesideTheIncludingPage) {
    WebFile("index.htm", "top");
    WebFile("hello.txt", "hello");
    WebFile("sub/index.htm", "sub <!--#svar=\"VER\" -->");
    WebFile("sub/page.htm", "[<!--#include file=\"index.htm\" -->][<!--#include file=\"..\\hello.txt\" -->]");
    EXPECT_EQ(Get("GET /sub/page.htm HTTP/1.0\r\n\r\n"), Page("[sub <!--#svar=\"VER\" -->][hello]"));
    std::string big;
    // At 3000 bytes the file is longer than two buffers. The letters repeat after 26 bytes, which
    // does not divide 1024, so a block lost or sent twice would break the sequence.
    for (int i = 0; i < 3000; i++) big += static_cast<char>('a' + i % 26);
    WebFile("sub/big.txt", big);
    // The outer '<' and '>' are plain text of the page. They show that the text before the tag
    // goes out ahead of the file and that the page resumes after it.
    WebFile("sub/wrap.htm", "<<!--#include file=\"big.txt\" -->>");
    EXPECT_EQ(Get("GET /sub/wrap.htm HTTP/1.0\r\n\r\n"), Page("<" + big + ">"));
}

}  // namespace
