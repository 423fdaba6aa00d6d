// The request-line parser, the line reader and the header reader over bytes already received.
#include <gtest/gtest.h>

#include <string>

#include "server/http/request.h"
#include "tests/unit/http/request_buffer.h"

namespace {

// Checks, with no connection behind the record, how received bytes become a method and path,
// single lines and header values. Most cases sit in tables: a row's text goes through LoadRequest
// into the shared IoBuffer, the reader under test runs on the record, and its result and the
// record's fields are compared with the row. IoBuffer and PathBuffer are globals, so a text must
// be loaded just before it is read, and a path checked before the next parse overwrites it. The
// row's reason is printed with a failed check, to tell which row it was.
struct RequestLineRow {
    const char* why;
    std::string text;
    bool ok;
    // Compared in the rejected rows too: "GET" alone fails but still expects METHOD_GET, while a
    // door without a line end expects METHOD_NONE.
    uint16_t method;
    // Not looked at in rows that fail, where the path must be a null pointer and not an empty
    // string.
    std::string path;
};

// These rows fix the path's end by length: the nine characters that " HTTP/1.0" would fill come
// off the end of the line, whatever they are. "/xxxxxxxxZZCVPOP" has 16 characters and no version,
// so its first 7 are left, "/xxxxxx". "/x" is shorter than nine, so nothing comes off and the path
// runs on into the next lines.
TEST(ParseRequestLine, MethodAndPath) {
    // Longer than the 255 characters a path may keep: after "/" 254 of these remain, after "/x"
    // and its CR LF 251.
    const std::string tail(300, 't');
    const RequestLineRow rows[] = {
        {"plain GET", "GET /index.htm HTTP/1.0\r\n\r\n", true, METHOD_GET, "/index.htm"},
        {"HEAD", "HEAD /a.txt HTTP/1.0\r\n\r\n", true, METHOD_HEAD, "/a.txt"},
        {"POST", "POST /cgi-bin/x HTTP/1.0\r\n", true, METHOD_POST, "/cgi-bin/x"},
        {"the path keeps its query, escapes and case", "GET /Cgi-Bin/X?a=%41&b HTTP/1.0\r\n", true, METHOD_GET,
         "/Cgi-Bin/X?a=%41&b"},
        {"a word followed by more letters: the letter is the separator", "GETX/index.htm HTTP/1.0\r\n", true,
         METHOD_GET, "/index.htm"},
        {"lower-case words are not methods, and nothing is skipped", "get /index.htm HTTP/1.0\r\n", true,
         METHOD_NONE, "get /index.htm"},
        {"spaces before the path are skipped", "GET    /x HTTP/1.0\r\n", true, METHOD_GET, "/x"},
        {"the version is never examined, only its length", "GET /x HTTP/9.9\r\n", true, METHOD_GET, "/x"},
        {"the CVP door of browsers", "GET /ZZCVPOP?op=CVPGET+LIFT_FLOOR HTTP/1.0\r\n\r\n", true, METHOD_CVPGET,
         "LIFT_FLOOR"},
        {"a CVP word on the HTTP port", "CVPSET VAR&ON HTTP/1.0\r\n", true, METHOD_CVPSET, "VAR&ON"},
        {"the door counts on the request line only, not in a header", "GET /index.htm HTTP/1.0\r\nReferer: /ZZCVPOP\r\n\r\n",
         true, METHOD_GET, "/index.htm"},
        {"... nor in a POST's body", "POST /cgi-bin/x HTTP/1.0\r\n\r\n--b\r\n<a href=/ZZCVPOP?op=CVPGET+X>", true,
         METHOD_POST, "/cgi-bin/x"},
        {"the door's word elsewhere on the line is text", "GET /x?ZZCVPOP HTTP/1.0\r\n", true, METHOD_GET,
         "/x?ZZCVPOP"},
        {"... and so as the line's last characters", "GET /xxxxxxxxZZCVPOP\r\n", true, METHOD_GET, "/xxxxxx"},
        {"... and in a variable's name", "CVPWATCH var=AZZCVPOP&prt=5 HTTP/1.0\r\n", true, METHOD_CVPWATCH,
         "var=AZZCVPOP&prt=5"},
        {"the door is a GET's: another method keeps its path", "HEAD /ZZCVPOP?op=CVPGET+X HTTP/1.0\r\n", true,
         METHOD_HEAD, "/ZZCVPOP?op=CVPGET+X"},
        {"... and it is the line's start, case significant", "GET /zzcvpop?op=CVPGET+X HTTP/1.0\r\n", true,
         METHOD_GET, "/zzcvpop?op=CVPGET+X"},
        {"a door cut short by the line end is none", "GET /xZZCVPO\r\nPZZCVPOP", true, METHOD_GET,
         "/xZZCVPO\r\nPZZCVPOP"},
        {"an LF ends the line the door must be on", "GET /x\nZZCVPOP HTTP/1.0\r\n", true, METHOD_GET,
         "/x\nZZCVPOP"},
        {"a line too short for a version runs over the line end", "GET /x\r\nHost: h\r\n\r\n", true, METHOD_GET,
         "/x\r\nHost: h\r\n\r\n"},
        {"... and is cut at 255 characters", "GET /x\r\n" + tail, true, METHOD_GET, ("/x\r\n" + tail).substr(0, 255)},
        {"an over-long path is cut at 255 characters", "GET /" + tail + " HTTP/1.0\r\n", true, METHOD_GET,
         ("/" + tail).substr(0, 255)},
        {"no CR: not understood", "GET /index.htm HTTP/1.0\n\n", false, METHOD_GET, ""},
        {"nothing after the word: no read past the text", "GET", false, METHOD_GET, ""},
        {"the door's word alone is text, too short for a version", "ZZCVPOP\r", true, METHOD_NONE, "ZZCVPOP\r"},
        {"the door's prefix without a line end", "GET /ZZCVPOP?op=", false, METHOD_NONE, ""},
        {"empty text", "", false, METHOD_NONE, ""},
    };
    for (const RequestLineRow& r : rows) {
        HttpRequest req;
        LoadRequest(&req, r.text);
        EXPECT_EQ(ParseRequestLine(IoBuffer, &req), r.ok) << r.why;
        EXPECT_EQ(req.method, r.method) << r.why;
        if (r.ok) {
            // Compares addresses, not text: the path must lie in PathBuffer. It is an ASSERT
            // because the next line builds a string from the pointer, which must not be null.
            ASSERT_EQ(req.path, PathBuffer) << r.why;
            EXPECT_EQ(std::string(req.path), r.path) << r.why;
        } else {
            EXPECT_EQ(req.path, nullptr) << r.why;
        }
    }
}

// Each word is tried in three ways: directly, as the door's op value, and with an argument that
// contains the door's word. A new method belongs in this table to get all three.
TEST(ParseRequestLine, EveryMethodWord) {
    const struct {
        const char* word;
        uint16_t method;
    } words[] = {
        {"GET", METHOD_GET},           {"HEAD", METHOD_HEAD},         {"POST", METHOD_POST},
        {"CVPCREATE", METHOD_CVPCREATE}, {"CVPDELETE", METHOD_CVPDELETE}, {"CVPPING", METHOD_CVPPING},
        {"CVPGET", METHOD_CVPGET},     {"CVPSET", METHOD_CVPSET},     {"CVPLIST", METHOD_CVPLIST},
        {"CVPWATCH", METHOD_CVPWATCH}, {"CVPACK", METHOD_CVPACK},     {"CVPEND", METHOD_CVPEND},
        {"SUBCH", METHOD_SUBCH},
    };
    for (const auto& w : words) {
        HttpRequest req;
        LoadRequest(&req, std::string(w.word) + " arg HTTP/1.0\r\n");
        ASSERT_TRUE(ParseRequestLine(IoBuffer, &req)) << w.word;
        EXPECT_EQ(req.method, w.method) << w.word;
        EXPECT_STREQ(req.path, "arg") << w.word;
        // Through the door as well.
        LoadRequest(&req, std::string("GET /ZZCVPOP?op=") + w.word + "+arg HTTP/1.0\r\n");
        // The record is loaded a second time, now with '+' where the direct form has a space. For
        // the word GET this is a GET inside a GET, and the path must be the inner argument.
        ASSERT_TRUE(ParseRequestLine(IoBuffer, &req)) << w.word;
        EXPECT_EQ(req.method, w.method) << w.word;
        EXPECT_STREQ(req.path, "arg") << w.word;
        // A name that holds the door's word is the method's argument, wherever it comes.
        for (const char* line : {" var=AZZCVPOP&val=1 HTTP/1.0\r\n", " ZZCVPOP HTTP/1.0\r\n"}) {
            HttpRequest named;
            LoadRequest(&named, w.word + std::string(line));
            ASSERT_TRUE(ParseRequestLine(IoBuffer, &named)) << w.word << line;
            EXPECT_EQ(named.method, w.method) << w.word << line;
            // Putting the version back must rebuild the line without its leading space, so nothing
            // of the argument was lost: "ZZCVPOP" plus the version equals the text from its second
            // character on.
            EXPECT_EQ(std::string(named.path) + " HTTP/1.0\r\n", line + 1) << w.word;
        }
    }
}

TEST(ReadLine, CutsLongLinesWithoutOverrunAndCountsEveryByte) {
    HttpRequest req;
    LoadRequest(&req, "0123456789ABCDEF\r\nnext\n\rlast\rtail");
    // Eight bytes are offered to the reader; the other four only show whether it writes too far.
    char line[8 + 4];
    memset(line, 0x5A, sizeof line);
    EXPECT_EQ(ReadLine(&req, line, 8), 0);
    EXPECT_STREQ(line, "0123456");             // 7 characters and the NUL
    EXPECT_EQ(line[8], 0x5A);                  // guard bytes behind the room survive
    EXPECT_EQ(req.lineBytes, 18u);             // the dropped characters and CR LF were consumed
    EXPECT_EQ(ReadLine(&req, line, 8), 0);     // LF CR ends a line as one
    EXPECT_STREQ(line, "next");
    EXPECT_EQ(ReadLine(&req, line, 8), 0);     // a CR alone
    EXPECT_STREQ(line, "last");
    // With no socket to receive from, the missing line end cannot arrive, so the result is 2 and
    // not 0, but the characters read so far are still handed over.
    EXPECT_EQ(ReadLine(&req, line, 8), 2);     // the data runs out inside a line
    EXPECT_STREQ(line, "tail");
    // The count runs on over all calls: 6 for "next" with LF CR, 5 for "last" with its CR and 4
    // for "tail" make 33 with the first 18.
    EXPECT_EQ(req.lineBytes, 18u + 6 + 5 + 4);
    EXPECT_EQ(ReadLine(&req, line, 8), 2);     // and stays out
    EXPECT_STREQ(line, "");
}

TEST(ReadLine, NulEndsALine) {
    HttpRequest req;
    // The length 6 is given because a string built from the bare literal would stop at the NUL.
    LoadRequest(&req, std::string("ab\0cd\n", 6));
    char line[16];
    EXPECT_EQ(ReadLine(&req, line, sizeof line), 0);
    EXPECT_STREQ(line, "ab");
    EXPECT_EQ(ReadLine(&req, line, sizeof line), 0);
    EXPECT_STREQ(line, "cd");
}

// The received bytes end the reading whatever lies behind them in memory: a record whose spare
// byte is not the NUL (a receive shorter than the text left in the buffer) reads as one whose is.
TEST(ReadLine, ReadsOnlyTheBytesTheRecordHolds) {
    const struct {
        const char* why;
        std::string held;   // the bytes the record holds
        // 0 when a line end was found, 2 when the held bytes ran out first.
        int result;
        const char* line;
        // The partner that would complete the line end if it came first in the next receive, or 0
        // if none is awaited.
        char owed;
    } rows[] = {
        {"a line end within the held bytes", "ab\r\n", 0, "ab", 0},
        {"a CR as the last held byte owes its LF", "ab\r", 0, "ab", '\n'},
        {"an LF as the last held byte owes its CR", "ab\n", 0, "ab", '\r'},
        {"the held bytes run out inside a line", "ab", 2, "ab", 0},
        {"a NUL as the last held byte owes nothing", std::string("ab\0", 3), 0, "ab", 0},
        {"a full buffer", std::string(IO_BUFFER_SIZE - 2, 'x') + "\r\n", 0, "xxxxxxxxxxxxxxx", 0},
        {"a full buffer ending inside a line", std::string(IO_BUFFER_SIZE, 'x'), 2, "xxxxxxxxxxxxxxx", 0},
    };
    for (const auto& r : rows) {
        // The three followers tempt a reader that looks too far: a NUL, an LF that would complete
        // a CR, and text that would continue an unfinished line.
        for (const std::string& behind : {std::string(1, '\0'), std::string("\ncd"), std::string("cd\r\n")}) {
            const std::string why = std::string(r.why) + ", behind it " + std::to_string(int{behind[0]});
            HttpRequest req;
            LoadRequest(&req, r.held + behind);
            // LoadRequest cuts at IO_BUFFER_SIZE and puts a NUL in the spare byte, so for a full
            // buffer the follower has to be written here by hand.
            IoBuffer[r.held.size()] = behind[0];   // a full buffer's spare byte too
            // Shortened only after loading, which sets the length for all the bytes; the followers
            // now stay in memory but no longer belong to the record.
            req.length = static_cast<uint16_t>(r.held.size());
            char line[16];
            EXPECT_EQ(ReadLine(&req, line, sizeof line), r.result) << why;
            EXPECT_STREQ(line, r.line) << why;
            EXPECT_EQ(req.lineBytes, r.held.size()) << why;
            // The cursor stops at the first byte not held. For "ab" and a CR with an LF behind it,
            // that is the LF, which must stay unread.
            EXPECT_EQ(req.cursor, IoBuffer + r.held.size()) << why;
            EXPECT_EQ(req.lineEndOwed, r.owed) << why;
        }
    }
}

struct HeaderRow {
    const char* why;
    std::string headers;   // after the request line
    // Whether the empty line was reached. Values found before the data ran out still count, as the
    // last row shows.
    bool ended;
    std::string auth;
    std::string boundary;
    // -1 stands for no Content-Length header, which keeps it apart from a length of 0.
    int32_t contentLength;
};

TEST(ReadHeaders, TakesCredentialsLengthAndBoundary) {
    const std::string longToken(100, 'T');
    const std::string longBoundary(100, 'B');
    // With "X-Filler: " before it this makes 160 characters, so the Authorization text behind it
    // starts well past the cut at 127.
    const std::string filler(150, 'f');
    const HeaderRow rows[] = {
        {"no headers", "\r\n", true, "", "", -1},
        {"a Basic token, kept as sent", "Authorization: Basic dXNlcjpwdw==\r\n\r\n", true, "dXNlcjpwdw==", "", -1},
        {"the header word in capitals", "AUTHORIZATION: BASIC dXNl\r\n\r\n", true, "dXNl", "", -1},
        {"an over-long token is cut at 63", "Authorization: Basic " + longToken + "\r\n\r\n", true,
         longToken.substr(0, 63), "", -1},
        {"the word Basic and nothing after it", "Authorization: Basic\r\n\r\n", true, "", "", -1},
        {"another scheme is not taken", "Authorization: Digest abc\r\n\r\n", true, "", "", -1},
        {"a length after spaces", "Content-Length:   42\r\n\r\n", true, "", "", 42},
        {"a length in lower case", "content-length: 7\r\n\r\n", true, "", "", 7},
        {"the multipart boundary", "Content-Type: multipart/form-data; boundary=--xyz\r\n\r\n", true, "", "--xyz", -1},
        {"an over-long boundary is cut at 63",
         "Content-type: multipart/form-data; boundary=" + longBoundary + "\r\n\r\n", true, "",
         longBoundary.substr(0, 63), -1},
        {"a line cut at 127 characters loses its tail, which is no header of its own",
         "X-Filler: " + filler + "Authorization: Basic bad\r\n\r\n", true, "", "", -1},
        {"unknown headers are skipped", "Host: h\r\nAccept: */*\r\nAuthorization: Basic t\r\n\r\n", true, "t", "", -1},
        {"LF alone ends lines", "Authorization: Basic t\n\n", true, "t", "", -1},
        {"the data runs out before the empty line", "Host: h\r\nAuthorization: Basic t\r\n", false, "t", "", -1},
    };
    for (const HeaderRow& r : rows) {
        HttpRequest req;
        LoadRequest(&req, "GET / HTTP/1.0\r\n" + r.headers);
        // Done after LoadRequest, so clearing at the start of a record cannot hide a stale token.
        // The fill has no NUL, and rows without credentials pass only if the parsing or the header
        // reading empties the field.
        memset(req.auth, 'x', sizeof req.auth);   // whatever a previous request left
        ASSERT_TRUE(ParseRequestLine(IoBuffer, &req)) << r.why;
        EXPECT_EQ(ReadHeaders(&req), r.ended) << r.why;
        EXPECT_EQ(std::string(req.auth), r.auth) << r.why;
        EXPECT_EQ(std::string(req.boundary), r.boundary) << r.why;
        EXPECT_EQ(req.contentLength, r.contentLength) << r.why;
        EXPECT_STREQ(req.path, "/") << r.why;   // reading headers leaves the path alone
    }
}

}  // namespace
