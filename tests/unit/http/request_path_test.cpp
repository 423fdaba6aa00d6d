// The request path in the form the file system resolves it to.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/http/request.h"
#include "server/http/request_path.h"

namespace {

// NormalizeRequestPath rewrites the path in place. Runs of slashes and backslashes become one
// slash, "." components vanish, and text from the "?" on is left alone. In
// "/priv/./\deep\.//y.txt" the stretch "/./\" becomes "/", as does "\.//", which gives
// "/priv/deep/y.txt".
TEST(RequestPath, SpellingsResolveToOneForm) {
    const struct {
        const char* why;
        const char* path;
        const char* form;   // nullptr: refused
    } rows[] = {
        {"a path in the form stays as it is", "/priv/x.txt", "/priv/x.txt"},
        {"the root", "/", "/"},
        {"a directory keeps its trailing slash", "/sub/", "/sub/"},
        {"letter case is kept", "/Priv/X.TXT", "/Priv/X.TXT"},
        {"doubled slashes at the start", "//priv/x.txt", "/priv/x.txt"},
        {"tripled and doubled deeper", "///priv//deep//y.txt", "/priv/deep/y.txt"},
        {"backslashes inside", "/priv\\x.txt", "/priv/x.txt"},
        {"a \".\" component", "/./priv/x.txt", "/priv/x.txt"},
        {"\".\" then a backslash", "/.\\priv/x.txt", "/priv/x.txt"},
        {"mixed, deeper", "/priv/./\\deep\\.//y.txt", "/priv/deep/y.txt"},
        {"a trailing \".\" names the directory", "/sub/.", "/sub/"},
        {"only separators and dots", "//./\\", "/"},
        {"the query is kept unchanged", "//cgi-bin\\x?a=//./b\\c", "/cgi-bin/x?a=//./b\\c"},
        {"a query on the root", "/?q", "/?q"},
        {"three dots are a name", "/.../x", "/.../x"},
        {"so is a name that begins with a dot", "/.hidden/x", "/.hidden/x"},
        {"two dots inside a name are a name", "/a..b", "/a..b"},
        {"a \"..\" component is refused", "/sub/../priv/x.txt", nullptr},
        {"... also with backslashes", "/sub\\..\\x", nullptr},
        {"... also at the end", "/sub/..", nullptr},
        {"a \"..\" in the query is no component", "/cgi?x=/../y", "/cgi?x=/../y"},
        {"no leading slash: would be glued onto the web root", "2/secret.txt", nullptr},
        {"... nor a leading dot", ".txt", nullptr},
        {"a leading backslash is no request path", "\\priv\\x.txt", nullptr},
        {"empty", "", nullptr},
        {"a query without a name", "?q", nullptr},
    };
    for (const auto& r : rows) {
        // A writable copy, as the literals must not be changed; strcpy checks no length, so a new
        // row has to stay shorter than PATH_BUFFER_SIZE.
        char path[PATH_BUFFER_SIZE];
        strcpy(path, r.path);
        bool ok = NormalizeRequestPath(path);
        // After a refusal only the result counts; what is left in the buffer is not looked at.
        EXPECT_EQ(ok, r.form != nullptr) << r.why;
        if (ok && r.form != nullptr) {
            EXPECT_STREQ(path, r.form) << r.why;
            // The form is its own form: a second pass changes nothing.
            EXPECT_TRUE(NormalizeRequestPath(path)) << r.why;
            EXPECT_STREQ(path, r.form) << r.why;
        }
    }
}

// The copying variant needs room for the path as given, not just for its form.
TEST(RequestPath, ACopiedFormIsRefusedRatherThanCut) {
    char out[12];
    memset(out, '#', sizeof out);
    EXPECT_FALSE(NormalizedRequestPath("/abcdefgh", out, 8)) << "the text does not fit";
    // Ten characters as given, while the form "/a/b/c" would need only seven bytes with its NUL.
    EXPECT_FALSE(NormalizedRequestPath("//a//b/./c", out, 8)) << "nor this, though its form would";
    for (int i = 8; i < 12; i++) EXPECT_EQ(out[i], '#') << "guard byte " << i;
    // Seven characters and the NUL fill the eight bytes exactly, and the form then comes out
    // shorter.
    EXPECT_TRUE(NormalizedRequestPath("//abc/.", out, 8)) << "an exact fit";
    EXPECT_STREQ(out, "/abc/");
}

}  // namespace
