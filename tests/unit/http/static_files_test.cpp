// GET and HEAD of files under the web root, the port page and the error replies, over loopback.
#include <string>

#include "server/core/settings.h"
#include "server/http/access_control.h"
#include "server/http/cgi_registry.h"
#include "tests/unit/http/http_fixture.h"

namespace {

// The files come in pairs around a rule: names one character apart at the length limit, extensions
// the server knows and others it does not, and a file whose name differs from the port page's only
// in case.
class StaticFiles : public HttpTest {
protected:
    void SetUp() override {
        HttpTest::SetUp();
        WebFile("index.htm", "<p>home</p>");
        WebFile("hello.txt", "hello");
        WebFile("pics/a.jpg", "JPEGDATA");
        // Stored in mixed case and asked for as B.JPEG, so both the name and the type have to be
        // found without regard to case.
        WebFile("pics/b.Jpeg", "JPEG2");
        WebFile("anim.gif", "GIF89a");
        WebFile("shot.bmp", "BM");
        WebFile("doc.pdf", "%PDF");
        WebFile("page.html", "<b>x</b>");
        WebFile("README", "plain");
        WebFile("data.binary", "bytes");
        WebFile("empty.txt", "");
        // Lets the two be told apart: the capital name must give the built-in port page, the
        // lower-case one this file's text.
        WebFile("__cvpcfg.htm", "a file");
        WebFile("sub/index.htm", "<p>sub</p>");
        WebFile(std::string(46, 'e') + "/index.htm", "fits");   // C:\WEB\eee...\index.htm: 63 characters
        WebFile(std::string(47, 'd') + "/index.htm", "deep");   // 64: too long
        WebFile(std::string(56, 'x'), "longest");               // C:\WEB\xxx...: 63 characters
    }
};

// Whole replies are compared, header and body. Ok takes the type, the length and the body, with -1
// where the header carries no length. HEAD of hello.txt therefore expects length 5 with an empty
// body. The row with a query asks for a file that does exist, so its 404 shows that a "?" keeps
// the request away from the files.
TEST_F(StaticFiles, RepliesByteForByte) {
    const struct {
        const char* why;
        std::string request;
        std::string reply;
    } rows[] = {
        {"a text file with its length", "GET /hello.txt HTTP/1.0\r\n\r\n", Ok("text/plain", 5, "hello")},
        {"'/' is the index page; with includes on an HTML page has no length", "GET / HTTP/1.0\r\n\r\n",
         Ok("text/html", -1, "<p>home</p>")},
        {"a subdirectory's index", "GET /sub/ HTTP/1.0\r\n\r\n", Ok("text/html", -1, "<p>sub</p>")},
        {"names are found whatever their case", "GET /PICS/A.JPG HTTP/1.0\r\n\r\n", Ok("image/jpeg", 8, "JPEGDATA")},
        {"jpeg", "GET /pics/B.JPEG HTTP/1.0\r\n\r\n", Ok("image/jpeg", 5, "JPEG2")},
        {"gif", "GET /anim.gif HTTP/1.0\r\n\r\n", Ok("image/gif", 6, "GIF89a")},
        {"bmp", "GET /shot.bmp HTTP/1.0\r\n\r\n", Ok("image/x-MS-bmp", 2, "BM")},
        {"pdf", "GET /doc.pdf HTTP/1.0\r\n\r\n", Ok("application/pdf", 4, "%PDF")},
        {"html", "GET /page.html HTTP/1.0\r\n\r\n", Ok("text/html", -1, "<b>x</b>")},
        {"no extension", "GET /README HTTP/1.0\r\n\r\n", Ok("application/octet-stream", 5, "plain")},
        {"a six-letter extension", "GET /data.binary HTTP/1.0\r\n\r\n", Ok("application/octet-stream", 5, "bytes")},
        {"an empty file: no length, no body", "GET /empty.txt HTTP/1.0\r\n\r\n", Ok("text/plain", -1, "")},
        {"HEAD: the header only", "HEAD /hello.txt HTTP/1.0\r\n\r\n", Ok("text/plain", 5, "")},
        {"HEAD of a page", "HEAD / HTTP/1.0\r\n\r\n", Ok("text/html", -1, "")},
        {"the port page", "GET /__CVPCFG.HTM HTTP/1.0\r\n\r\n",
         Ok("text/html", -1, "cvp_port_tcp " + std::to_string(port) + "\ncvp_port_udp 80\n")},
        {"the port page answers HEAD in full", "HEAD /__CVPCFG.HTM HTTP/1.0\r\n\r\n",
         Ok("text/html", -1, "cvp_port_tcp " + std::to_string(port) + "\ncvp_port_udp 80\n")},
        {"the port page's name in lower case is a file", "GET /__cvpcfg.htm HTTP/1.0\r\n\r\n",
         Ok("text/html", -1, "a file")},
        {"a missing file", "GET /missing.htm HTTP/1.0\r\n\r\n", ErrorPage("404 not found")},
        {"a directory without its slash", "GET /sub HTTP/1.0\r\n\r\n", ErrorPage("404 not found")},
        {"a way up", "GET /../OZNI.CFG HTTP/1.0\r\n\r\n", ErrorPage("404 not found")},
        {"two dots anywhere", "GET /hello..txt HTTP/1.0\r\n\r\n", ErrorPage("404 not found")},
        {"index.htm just fits the name", "GET /" + std::string(46, 'e') + "/ HTTP/1.0\r\n\r\n",
         Ok("text/html", -1, "fits")},
        {"one more character: no room for index.htm", "GET /" + std::string(47, 'd') + "/ HTTP/1.0\r\n\r\n",
         ErrorPage("404 not found")},
        {"web root and path of 63 characters", "GET /" + std::string(56, 'x') + " HTTP/1.0\r\n\r\n",
         Ok("application/octet-stream", 7, "longest")},
        {"web root and path of 64 characters", "GET /" + std::string(57, 'x') + " HTTP/1.0\r\n\r\n",
         ErrorPage("404 not found")},
        {"a drive inside the path", "GET /C:/hello.txt HTTP/1.0\r\n\r\n", ErrorPage("404 not found")},
        {"a query names a CGI, never a file", "GET /hello.txt?x HTTP/1.0\r\n\r\n", ErrorPage("404 not found")},
    };
    for (const auto& r : rows) EXPECT_EQ(Get(r.request), r.reply) << r.why;
}

// The files asked for from outside the root do exist, so a 404 here means the path was refused and
// not merely that nothing was found.
TEST_F(StaticFiles, NothingOutsideTheWebRootIsServed) {
    // Beside the web root C:\WEB: names that the root's own name glued to a path would reach.
    platform.WriteFile("WEB2/secret.txt", "secret", 6);
    // The root's name "C:\WEB" directly followed by ".txt" would spell this file, which is why a
    // path must begin with a slash.
    platform.WriteFile("WEB.TXT", "beside", 6);
    platform.WriteFile("ROOT.TXT", "root", 4);
    // This one lies inside the root and is still refused. NormalizeRequestPath accepts two dots
    // inside a name, so the 404 comes from a stricter rule that applies to files.
    platform.WriteFile("WEB/a..b.txt", "dots", 4);
    const struct {
        const char* why;
        const char* line;
    } rows[] = {
        {"no leading slash: C:\\WEB2\\SECRET.TXT", "GET 2/secret.txt HTTP/1.0"},
        {"... with a backslash", "GET 2\\secret.txt HTTP/1.0"},
        {"a name glued to the root's: C:\\WEB.TXT", "GET .txt HTTP/1.0"},
        {"... by HEAD", "HEAD .txt HTTP/1.0"},
        {"a leading backslash", "GET \\..\\ROOT.TXT HTTP/1.0"},
        {"a way up by backslashes", "GET /..\\ROOT.TXT HTTP/1.0"},
        {"a way up behind doubled slashes", "GET //../WEB2/secret.txt HTTP/1.0"},
        {"a way up after a directory", "GET /sub/./../../WEB.TXT HTTP/1.0"},
        {"two dots inside a name", "GET /a..b.txt HTTP/1.0"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(Get(std::string(r.line) + "\r\n\r\n"), ErrorPage("404 not found")) << r.why;
    // Spellings of a path inside the root still find their file.
    EXPECT_EQ(Get("GET //sub//./index.htm HTTP/1.0\r\n\r\n"), Ok("text/html", -1, "<p>sub</p>"));
    // The backslash becomes a slash and the last "." drops out, leaving "/sub/", which is answered
    // with the directory's index page.
    EXPECT_EQ(Get("GET /sub\\. HTTP/1.0\r\n\r\n"), Ok("text/html", -1, "<p>sub</p>"));
}

// With includes on, a page goes out without a length. With them off the size on disk is the size
// sent, here 26 bytes, and the tag must arrive unexpanded.
TEST_F(StaticFiles, WithIncludesOffPagesCarryTheirLengthAndTagsStayText) {
    Settings.ssiOn = false;
    const std::string page = "<p><!--#svar=\"VER\" --></p>";
    WebFile("tags.htm", page);
    EXPECT_EQ(Get("GET /tags.htm HTTP/1.0\r\n\r\n"), Ok("text/html", static_cast<long>(page.size()), page));
}

TEST_F(StaticFiles, LargeFilesArriveWhole) {
    std::string binary;
    // Within 256 bytes i * 7 takes every byte value once, NUL, CR and LF among them. The i / 256
    // part shifts each further block by one (byte 0 is 0, byte 256 is 1), so a block sent twice or
    // out of order would show.
    for (int i = 0; i < 5000; i++) binary += static_cast<char>((i * 7 + i / 256) & 0xFF);
    WebFile("big.gif", binary);
    EXPECT_EQ(Get("GET /big.gif HTTP/1.0\r\n\r\n"), Ok("image/gif", 5000, binary));
    std::string text;
    // About 10 KB of markup with ordinary comments that are no include tags; the page must come
    // through unchanged although it is sent without a length.
    for (int i = 0; i < 300; i++) text += "line " + std::to_string(i) + " <b>bold</b> <!-- note -->\n";
    WebFile("long.htm", text);
    EXPECT_EQ(Get("GET /long.htm HTTP/1.0\r\n\r\n"), Ok("text/html", -1, text));
}

}  // namespace

namespace {

// Handlers are plain functions and cannot carry a test's state, so they count here. The value
// outlives a test: each test that uses it sets it to 0 first.
int ProtectedCgiCalls = 0;
// Counts but never replies, so it suits only a test in which the handler must not run.
void CountCall(const char*) { ProtectedCgiCalls++; }

// An access entry is a path prefix, an owner and the Basic token, separated by semicolons. The
// prefixes overlap on purpose: "/priv/deep" lies under "/priv" with a token of its own, and "/__"
// covers the file named like the port page.
class ProtectedFiles : public HttpTest {
protected:
    void SetUp() override {
        HttpTest::SetUp();
        // Fatal checks, so that no test body runs with an entry missing, where a page served
        // openly would be misread.
        ASSERT_TRUE(AddAccessEntry("/priv;owner;cHJpdjpwdw=="));
        ASSERT_TRUE(AddAccessEntry("/priv/deep;owner;ZGVlcDpwdw=="));
        ASSERT_TRUE(AddAccessEntry("/__;owner;X19jZmc="));
        WebFile("priv/a.txt", "A");
        WebFile("priv/deep/b.txt", "B");
        // Not in the directory priv, but its path begins with "/priv", and prefixes are compared
        // as plain text.
        WebFile("private.htm", "P");
        WebFile("__cvpcfg.htm", "a file");
    }
    // Takes the request line without its line end and adds the headers and the closing empty line.
    // A null token leaves the Authorization header out altogether, which the server treats
    // differently from a wrong one.
    static std::string Request(const std::string& line, const char* token) {
        std::string r = line + "\r\nHost: h\r\n";
        if (token != nullptr) r += "Authorization: Basic " + std::string(token) + "\r\n";
        return r + "\r\n";
    }
};

// The complete refusal. The WWW-Authenticate line is what makes a browser ask its user for a name
// and password.
const std::string DENIED =
    "HTTP/1.0 401 Access Denied\r\nServer: OzniWeb/2.1 (DOS)\r\nWWW-Authenticate: Basic realm=\"ozniweb\"\r\n\r\n"
    "<HTML>\r\n<H3>Server error: 401 Access Denied</H3></HTML>\r\n";

// The rows build on each other: LoginFailCount runs on through the table, so moving or adding a
// row changes the numbers below it. Only a token that was sent and is wrong counts: the first row
// leaves 0, the wrong token makes it 1, the outer token used on the deeper prefix 2, the one with
// changed case 3.
TEST_F(ProtectedFiles, CredentialsOpenTheirPrefixOnly) {
    const struct {
        const char* why;
        std::string line;
        const char* token;
        std::string reply;
        uint32_t fails;   // LoginFailCount afterwards
    } rows[] = {
        {"a browser's first try: refused, not counted", "GET /priv/a.txt HTTP/1.0", nullptr, DENIED, 0},
        {"a wrong token is counted", "GET /priv/a.txt HTTP/1.0", "d3Jvbmc=", DENIED, 1},
        {"the right token", "GET /priv/a.txt HTTP/1.0", "cHJpdjpwdw==", Ok("text/plain", 1, "A"), 1},
        {"the path's case does not matter", "GET /PRIV/A.TXT HTTP/1.0", "cHJpdjpwdw==", Ok("text/plain", 1, "A"), 1},
        {"HEAD is checked too", "HEAD /priv/a.txt HTTP/1.0", nullptr, DENIED, 1},
        {"the deeper prefix wants its own token", "GET /priv/deep/b.txt HTTP/1.0", "cHJpdjpwdw==", DENIED, 2},
        {"... and opens with it", "GET /priv/deep/b.txt HTTP/1.0", "ZGVlcDpwdw==", Ok("text/plain", 1, "B"), 2},
        {"a prefix, not a directory", "GET /private.htm HTTP/1.0", nullptr, DENIED, 2},
        {"the port page never asks", "GET /__CVPCFG.HTM HTTP/1.0", nullptr,
         Ok("text/html", -1, "cvp_port_tcp " + std::to_string(port) + "\ncvp_port_udp 80\n"), 2},
        {"its lower-case name is a protected file", "GET /__cvpcfg.htm HTTP/1.0", nullptr, DENIED, 2},
        {"a token differing in case only is wrong", "GET /priv/a.txt HTTP/1.0", "CHJPDJPWDW==", DENIED, 3},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(Get(Request(r.line, r.token)), r.reply) << r.why;
        EXPECT_EQ(LoginFailCount, r.fails) << r.why;
    }
}

// A spelling that can be brought to the normal form must meet the access check and get 401. One
// that has no such form, with a leading backslash or a ".." component, gets 404 before any file is
// looked for. Either way the file's text stays back.
TEST_F(ProtectedFiles, EverySpellingOfAProtectedPathIsRefusedWithoutItsCredentials) {
    const std::string NOT_FOUND = ErrorPage("404 not found");
    const struct {
        const char* why;
        const char* line;
        const char* token;
        const std::string& reply;
    } rows[] = {
        {"doubled slash at the prefix", "GET //priv/a.txt HTTP/1.0", nullptr, DENIED},
        {"tripled slash", "GET ///priv/a.txt HTTP/1.0", nullptr, DENIED},
        {"a \".\" component", "GET /./priv/a.txt HTTP/1.0", nullptr, DENIED},
        {"\".\" and a backslash", "GET /.\\priv/a.txt HTTP/1.0", nullptr, DENIED},
        {"a backslash after the prefix", "GET /priv\\a.txt HTTP/1.0", nullptr, DENIED},
        {"mixed case and separators", "GET /PrIv\\.//A.TXT HTTP/1.0", nullptr, DENIED},
        {"a leading backslash is no request path", "GET \\priv\\a.txt HTTP/1.0", nullptr, NOT_FOUND},
        {"a way round through \"..\"", "GET /x/../priv/a.txt HTTP/1.0", nullptr, NOT_FOUND},
        {"HEAD by another spelling", "HEAD //priv/a.txt HTTP/1.0", nullptr, DENIED},
        {"deeper, doubled everywhere", "GET //priv//deep//b.txt HTTP/1.0", nullptr, DENIED},
        {"deeper: the outer token does not open it", "GET /priv/.//deep\\b.txt HTTP/1.0", "cHJpdjpwdw==", DENIED},
        {"a port page spelling is the protected file", "GET //__cvpcfg.htm HTTP/1.0", nullptr, DENIED},
    };
    for (const auto& r : rows) EXPECT_EQ(Get(Request(r.line, r.token)), r.reply) << r.why;
    // With their credentials, the canonical path and any other spelling are served.
    EXPECT_EQ(Get(Request("GET /priv/a.txt HTTP/1.0", "cHJpdjpwdw==")), Ok("text/plain", 1, "A"));
    // The token is matched against the normalized path "/priv/a.txt", so a spelling that is
    // refused without credentials opens with them.
    EXPECT_EQ(Get(Request("GET //priv\\a.txt HTTP/1.0", "cHJpdjpwdw==")), Ok("text/plain", 1, "A"));
    EXPECT_EQ(Get(Request("GET //priv//deep//b.txt HTTP/1.0", "ZGVlcDpwdw==")), Ok("text/plain", 1, "B"));
}

// Answers from within the call, under the name it is registered with; 3 is the length of "ran".
// The reply reaches the client only when SendCgiReplies runs.
void ReplyingCall(const char*) {
    ProtectedCgiCalls++;
    EXPECT_TRUE(CgiRespondBuffer("/cgi-bin/x", "ran", 3));
}

// The access check has to work on the same normalized name that the registry lookup uses. If it
// saw the raw spelling, "//cgi-bin/x" would miss the "/cgi-bin/x" entry and still find the
// handler.
TEST_F(ProtectedFiles, EverySpellingOfAProtectedCgiNameIsCheckedBeforeTheHandOff) {
    ProtectedCgiCalls = 0;
    ASSERT_TRUE(AddAccessEntry("/cgi-bin/x;owner;Y2dpOnB3"));
    ASSERT_TRUE(CgiRegister("/cgi-bin/x", ReplyingCall));
    const std::string NOT_FOUND = ErrorPage("404 not found");
    const struct {
        const char* why;
        const char* line;
        const std::string& reply;
    } rows[] = {
        {"the name as registered", "GET /cgi-bin/x?q HTTP/1.0", DENIED},
        {"a doubled slash", "GET //cgi-bin/x?q HTTP/1.0", DENIED},
        {"a backslash inside", "GET /cgi-bin\\x?q HTTP/1.0", DENIED},
        {"a \".\" component", "GET /./cgi-bin//x?q HTTP/1.0", DENIED},
        {"backslashes throughout", "GET \\cgi-bin\\x?q HTTP/1.0", NOT_FOUND},
        {"HEAD", "HEAD //cgi-bin/x?q HTTP/1.0", DENIED},
    };
    for (const auto& r : rows) EXPECT_EQ(Get(Request(r.line, nullptr)), r.reply) << r.why;
    // The replies alone would not show a handler that ran before its request was refused; the
    // counter does.
    EXPECT_EQ(ProtectedCgiCalls, 0);
    // With the credentials, another spelling reaches the handler as the name itself does.
    int client = Client(Request("GET //cgi-bin\\x?q HTTP/1.0", "Y2dpOnB3"));
    HttpRequest* req = AcceptNext();
    ASSERT_NE(req, nullptr);
    // Serve runs the handler, SendCgiReplies then sends what it left, and only after that is there
    // a reply to read, so the three steps must keep this order.
    EXPECT_EQ(Serve(req), 0);
    SendCgiReplies();
    EXPECT_EQ(Reply(client), Ok("application/octet-stream", 3, "ran"));
    EXPECT_EQ(ProtectedCgiCalls, 1);
    // Frees the name, which the next test registers again.
    EXPECT_TRUE(CgiUnregister("/cgi-bin/x"));
}

// A second handler is needed because each one replies under a fixed name, and this one is
// registered as "/cgi-bin/open".
void ReplyingOpenCall(const char*) {
    ProtectedCgiCalls++;
    EXPECT_TRUE(CgiRespondBuffer("/cgi-bin/open", "ran", 3));
}

// A request is refused with 403 when Sec-Fetch-Site says cross-site or same-site, or when Origin
// names anything but the request's own host, "h" here. Without either header, or with an unknown
// word, it is served, so clients that are no browsers keep working. The mark belongs to one
// program: the open one answers a cross-site request.
TEST_F(ProtectedFiles, AProgramKeptToItsOwnSiteRefusesWhatAnotherSitesPageAsks) {
    ProtectedCgiCalls = 0;
    ASSERT_TRUE(CgiRegister("/cgi-bin/x", ReplyingCall));
    ASSERT_TRUE(CgiRegister("/cgi-bin/open", ReplyingOpenCall));
    // The mark can be set only on a registered name, so CgiRegister has to come first.
    EXPECT_FALSE(CgiKeepToOwnSite("/cgi-bin/none"));
    ASSERT_TRUE(CgiKeepToOwnSite("/cgi-bin/x"));
    const std::string FORBIDDEN = ErrorPage("403 Forbidden");
    const struct {
        const char* why;
        const char* path;
        const char* header;   // a header line besides "Host: h", or nullptr
        bool served;
    } rows[] = {
        {"a link on another site's page", "/cgi-bin/x?delete", "Sec-Fetch-Site: cross-site", false},
        {"a page of the same host on another port", "/cgi-bin/x?delete", "Sec-Fetch-Site: same-site", false},
        {"the word in any case and with spaces", "/cgi-bin/x?delete", "sec-fetch-site:  CROSS-SITE ", false},
        {"another spelling of the name", "//cgi-bin\\x?delete", "Sec-Fetch-Site: cross-site", false},
        {"a link on its own pages", "/cgi-bin/x?delete", "Sec-Fetch-Site: same-origin", true},
        {"the user typed it", "/cgi-bin/x?delete", "Sec-Fetch-Site: none", true},
        {"no browser: no word", "/cgi-bin/x?delete", nullptr, true},
        {"a word the server does not know", "/cgi-bin/x?delete", "Sec-Fetch-Site: elsewhere", true},
        {"a page of another host names its origin", "/cgi-bin/x?delete", "Origin: http://elsewhere.example", false},
        {"a page without an origin of its own", "/cgi-bin/x?delete", "Origin: null", false},
        {"the same host on another port is another origin", "/cgi-bin/x?delete", "Origin: http://h:8080", false},
        {"its own origin, in any case", "/cgi-bin/x?delete", "Origin: http://H", true},
        {"its own origin, with spaces around it", "/cgi-bin/x?delete", "Origin:   http://h   ", true},
        {"a program not kept to its own site", "/cgi-bin/open?q", "Sec-Fetch-Site: cross-site", true},
    };
    for (const auto& r : rows) {
        std::string request = std::string("GET ") + r.path + " HTTP/1.0\r\nHost: h\r\n";
        if (r.header != nullptr) request += std::string(r.header) + "\r\n";
        // The counter is not reset between rows; the difference tells whether this row's request
        // reached its handler.
        int before = ProtectedCgiCalls;
        int client = Client(request + "\r\n");
        HttpRequest* req = AcceptNext();
        ASSERT_NE(req, nullptr) << r.why;
        Serve(req);
        // Called for refused rows as well, where no handler has left a reply to send.
        SendCgiReplies();
        std::string reply = Reply(client);
        EXPECT_EQ(ProtectedCgiCalls - before, r.served ? 1 : 0) << r.why;
        // Served rows are judged by the handler's call alone; only a refusal has its text
        // compared.
        if (!r.served) {
            EXPECT_EQ(reply, FORBIDDEN) << r.why;
        }
    }
    EXPECT_TRUE(CgiUnregister("/cgi-bin/x"));
    EXPECT_TRUE(CgiUnregister("/cgi-bin/open"));
}

// The entry for "/priv" was made for files, yet it covers a program registered under the same
// prefix, with no entry of its own.
TEST_F(ProtectedFiles, CgiNamesUnderAPrefixAreCheckedBeforeTheHandOff) {
    ProtectedCgiCalls = 0;
    ASSERT_TRUE(CgiRegister("/priv/cgi", CountCall));
    EXPECT_EQ(Get(Request("GET /priv/cgi?x=1 HTTP/1.0", nullptr)), DENIED);
    // The query plays no part in the check: "/priv/cgi?x=1" is stopped by its path, and CountCall
    // must not have run.
    EXPECT_EQ(ProtectedCgiCalls, 0);
    EXPECT_TRUE(CgiUnregister("/priv/cgi"));
}

}  // namespace
