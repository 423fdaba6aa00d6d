// Content types by extension, and the access-control table.
#include <gtest/gtest.h>

#include <string>

#include "server/http/access_control.h"
#include "server/http/responses.h"

namespace {

// The extension is what follows the last dot in the last path component, so C:\WEB.HTM\README has
// none. Case does not matter, and a name with an unknown, empty or missing extension gets
// application/octet-stream.
TEST(MimeTypeFor, Rows) {
    const struct {
        const char* why;
        const char* name;
        const char* type;
    } rows[] = {
        {"html", "C:\\WEB\\A.HTML", "text/html"},
        {"htm", "C:\\WEB\\INDEX.HTM", "text/html"},
        {"jpeg", "C:\\WEB\\P.JPEG", "image/jpeg"},
        {"jpg in capitals is compared in lower case", "C:\\WEB\\P.JPG", "image/jpeg"},
        {"gif", "x.gif", "image/gif"},
        {"txt", "x.txt", "text/plain"},
        {"bmp", "x.bmp", "image/x-MS-bmp"},
        {"pdf", "x.Pdf", "application/pdf"},
        {"a stylesheet, for browsers that apply only text/css", "C:\\WEB\\SITE.CSS", "text/css"},
        {"a script", "cvp.js", "text/javascript"},
        {"png", "x.png", "image/png"},
        {"svg", "x.svg", "image/svg+xml"},
        {"an icon", "FAVICON.ICO", "image/x-icon"},
        {"no extension", "C:\\WEB\\README", "application/octet-stream"},
        {"a dot in a directory is no extension", "C:\\WEB.HTM\\README", "application/octet-stream"},
        {"an extension of six letters never matches", "x.htmlxx", "application/octet-stream"},
        {"five letters may: unknown", "x.shtml", "application/octet-stream"},
        {"only the last dot counts", "x.htm.txt", "text/plain"},
        {"a trailing dot", "x.", "application/octet-stream"},
    };
    for (const auto& r : rows) EXPECT_STREQ(MimeTypeFor(r.name), r.type) << r.why;
}

// The access table and LoginFailCount are global, so they are reset on both sides of each test;
// the tests work on plain strings and need no socket.
class AccessControl : public ::testing::Test {
protected:
    void SetUp() override { AccessReset(); }
    void TearDown() override { AccessReset(); }
};

// An entry reads prefix;user;token. Four bad entries come first and four good ones still fit after
// them, which shows that a refused entry takes up no place; with four the table is full.
TEST_F(AccessControl, EntriesNeedTwoSeparatorsAShortPrefixAndRoom) {
    // The slash and 61 letters make 62 characters, the longest prefix taken.
    const std::string prefix62 = "/" + std::string(61, 'p');
    const std::string prefix63 = "/" + std::string(62, 'p');
    EXPECT_FALSE(AddAccessEntry("/priv"));                       // no ';'
    EXPECT_FALSE(AddAccessEntry("/priv;user"));                  // one ';'
    EXPECT_FALSE(AddAccessEntry(";user;token"));                 // an empty prefix protects nothing
    EXPECT_FALSE(AddAccessEntry((prefix63 + ";u;t").c_str()));   // 63 characters: too long
    EXPECT_TRUE(AddAccessEntry((prefix62 + ";u;t62").c_str()));  // 62 fit
    EXPECT_TRUE(AddAccessEntry("/a;u;ta"));
    EXPECT_TRUE(AddAccessEntry("/b;;tb;with;more"));             // the token is all after the 2nd ';'
    EXPECT_TRUE(AddAccessEntry("/c;u;tc"));
    EXPECT_FALSE(AddAccessEntry("/d;u;td"));                     // a fifth entry
    char realm[REALM_SIZE];
    // The entries are also tried out, because a true from AddAccessEntry does not show that prefix
    // and token were stored whole.
    EXPECT_TRUE(CheckAccess((prefix62 + "/x").c_str(), "t62", realm));
    EXPECT_TRUE(CheckAccess("/b/x", "tb;with;more", realm));
    EXPECT_TRUE(CheckAccess("/d/x", "", realm));                 // the dropped entry protects nothing
}

// The longest matching prefix decides: /priv/deep/x.htm matches both /priv and /priv/deep, and it
// takes the token of the second. The rows depend on their order, because the count of failures
// carries over: a success leaves it as it is, and a request without a token adds nothing.
TEST_F(AccessControl, LongestPrefixCaseOfPathAndExactToken) {
    ASSERT_TRUE(AddAccessEntry("/priv;owner;cHJpdjpwdw=="));
    ASSERT_TRUE(AddAccessEntry("/priv/deep;owner;ZGVlcDpwdw=="));
    ASSERT_TRUE(AddAccessEntry("/PRIV;later;c2FtZQ=="));   // same length as the first: the earlier wins
    const struct {
        const char* why;
        const char* path;
        const char* token;
        bool allowed;
        uint32_t fails;   // LoginFailCount afterwards
    } rows[] = {
        {"an open path", "/index.htm", "", true, 0},
        {"no credentials: refused, not counted", "/priv/a.htm", "", false, 0},
        {"the right token", "/priv/a.htm", "cHJpdjpwdw==", true, 0},
        {"a prefix, not a directory", "/private.htm", "cHJpdjpwdw==", true, 0},
        {"the deeper entry needs its own token", "/priv/deep/x.htm", "cHJpdjpwdw==", false, 1},
        {"... and takes it", "/priv/deep/x.htm", "ZGVlcDpwdw==", true, 1},
        {"the path's case is ignored", "/PRIV/DEEP/X.HTM", "ZGVlcDpwdw==", true, 1},
        {"the token's case is not", "/priv/a.htm", "CHJPDJPWDW==", false, 2},
        {"the later entry of equal length never decides", "/priv/a.htm", "c2FtZQ==", false, 3},
        {"the query is part of the path", "/priv?x=1", "", false, 3},
    };
    for (const auto& r : rows) {
        // Emptied for each row, so that the realm compared below comes from this very call.
        char realm[REALM_SIZE] = "";
        EXPECT_EQ(CheckAccess(r.path, r.token, realm), r.allowed) << r.why;
        EXPECT_EQ(LoginFailCount, r.fails) << r.why;
        if (!r.allowed) {
            // The double quotes belong to the text, as the realm in an HTTP challenge is a quoted
            // string.
            EXPECT_STREQ(realm, "\"ozniweb\"") << r.why;
        }
    }
}

// Path and prefix are brought to one form before they are compared: backslashes count as slashes,
// and doubled slashes and "." components drop out. So /.\PRIV//x?q falls under /priv. A trailing
// slash is kept: /a//./b/ protects /a/b/x but not /a/bx, whereas /priv without one also covers
// /private.htm.
TEST_F(AccessControl, PathsAndPrefixesAreComparedAsTheFileSystemResolvesThem) {
    ASSERT_TRUE(AddAccessEntry("/priv;owner;cHJpdjpwdw=="));
    ASSERT_TRUE(AddAccessEntry("\\back\\slash;owner;YmFjaw=="));   // written with DOS separators
    ASSERT_TRUE(AddAccessEntry("/a//./b/;owner;YWI="));                 // written loosely: "/a/b/"
    const struct {
        const char* why;
        const char* path;
        bool allowed;   // without a token
    } rows[] = {
        {"doubled slash", "//priv/x", false},
        {"backslash", "/priv\\x", false},
        {"\".\" component", "/./priv/x", false},
        {"mixed case and separators", "/.\\PRIV//x?q", false},
        {"a way up is refused outright", "/x/../priv/x", false},
        {"no leading slash is refused outright", "priv/x", false},
        {"a prefix written with backslashes protects", "/back/slash/x", false},
        {"... by any spelling", "//BACK\\slash", false},
        {"a loosely written prefix protects its form", "/a/b/x", false},
        {"... by any spelling", "/a/./b//x", false},
        {"... and keeps its trailing slash", "/a/bx", true},
        {"an open path by another spelling stays open", "//pub/./x", true},
    };
    for (const auto& r : rows) {
        char realm[REALM_SIZE] = "";
        // No row sends a token, so false means that the path is protected or is refused for its
        // form.
        EXPECT_EQ(CheckAccess(r.path, "", realm), r.allowed) << r.why;
    }
    char realm[REALM_SIZE];
    EXPECT_TRUE(CheckAccess("//priv\\x", "cHJpdjpwdw==", realm)) << "the token still opens it";
    EXPECT_EQ(LoginFailCount, 0u) << "refusals without a token are never counted";
}

}  // namespace
