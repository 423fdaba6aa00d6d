// The CVP data methods over real connections and datagrams: reply bytes, result codes, the
// 128-character cut, value decoding and escaping, and targets too short to read.
#include <string>
#include "server/main/server_pass.h"
#include "server/cvp/cvp_methods.h"
#include "server/vars/var_store.h"
#include "tests/unit/cvp/cvp_server_fixture.h"

static std::string Value(const char* name) {
    char value[300];
    int16_t code = StoreGet(name, value, sizeof value);
    return code == CVP_OK ? value : "(" + std::to_string(code) + ")";
}

TEST_F(CvpServerTest, TcpRepliesAreExactAndCarryTheCode) {
    StoreCreate("X", "old");
    EXPECT_EQ(Tcp("CVPSET var=X&val=1 HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nServer: OzniWeb/2.1 (DOS)\r\nContent-Type: text/html\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(Value("X"), "1");
    EXPECT_EQ(Tcp("CVPSET var=Y&val=1 HTTP/1.0\r\n\r\n"), TcpReply(Body("-5")));
    EXPECT_EQ(HitCount, 0u) << "CVP requests are not hits";
}

TEST_F(CvpServerTest, EachMethodAnswersItsCodes) {
    StoreCreate("TAB", "a\tb");
    StoreCreate("LONG", std::string(128, 'L').c_str());
    StoreCreate("MAX", std::string(127, 'M').c_str());
    struct Row { const char* request; std::string body; const char* name; const char* value; };
    const Row rows[] = {
        // CVPCREATE: decoding of the value after the cut.
        {"CVPCREATE var=A&val=a%20b HTTP/1.0", Body("0"), "A", "a b"},
        {"CVPCREATE var=B&val=a&b HTTP/1.0", Body("0"), "B", "a b"},      // "&" decodes to a space
        {"CVPCREATE var=C&val=%2f%41 HTTP/1.0", Body("0"), "C", " A"},    // lower-case hex counts 0
        {"CVPCREATE var=D&val=1+1%%2 HTTP/1.0", Body("0"), "D", "1+1%2"}, // "+" stays, "%%" is one
        {"CVPCREATE var=E&val=x\"y\";z HTTP/1.0", Body("0"), "E", "xyz"}, // quotes go, and a ";" after one
        {"CVPCREATE var=F&val= HTTP/1.0", Body("0"), "F", ""},            // an empty value
        {"CVPCREATE var=A&val=2 HTTP/1.0", Body("-9"), "A", "a b"},       // exists: old value stays
        {"CVPCREATE var=G H&val=1 HTTP/1.0", Body("-13"), "G H", "(-5)"}, // a space in the name
        {"CVPCREATE var=123456789012345678901234567890123&val=1 HTTP/1.0", Body("-14"), nullptr, nullptr},
        {"CVPCREATE var=NOAMP HTTP/1.0", Body("-19"), "NOAMP", "(-5)"},
        // CVPSET.
        {"CVPSET var=A&val=new HTTP/1.0", Body("0"), "A", "new"},
        {"CVPSET var=Z&val=1 HTTP/1.0", Body("-5"), "Z", "(-5)"},
        {"CVPSET var=A HTTP/1.0", Body("-19"), "A", "new"},
        {"CVPSET var=F&val=ok%0D%0A HTTP/1.0", Body("0"), "F", "ok\r\n"},   // control bytes decoded
        // CVPGET: the value escaped; 128 characters do not fit the 129-byte buffer.
        {"CVPGET var=TAB HTTP/1.0", Body("0", "a%09b"), nullptr, nullptr},
        {"CVPGET var=MAX HTTP/1.0", Body("0", std::string(127, 'M').c_str()), nullptr, nullptr},
        {"CVPGET var=LONG HTTP/1.0", Body("-7"), nullptr, nullptr},
        {"CVPGET var=Z HTTP/1.0", Body("-5"), nullptr, nullptr},
        {"CVPGET var=A  HTTP/1.0", Body("0", "new"), nullptr, nullptr},    // the name ends at a space
        {"CVPGET var=F HTTP/1.0", Body("0", "ok%0D%0A"), nullptr, nullptr},
        // CVPDELETE.
        {"CVPDELETE var=B HTTP/1.0", Body("0"), "B", "(-5)"},
        {"CVPDELETE var=B HTTP/1.0", Body("-5"), nullptr, nullptr},
        // CVPPING: the version is compared exactly; the value line comes in both cases.
        {"CVPPING ver=CVP/2.12 HTTP/1.0", Body("0", "CVP/2.12"), nullptr, nullptr},
        {"CVPPING ver=CVP/2.11 HTTP/1.0", Body("-20", "CVP/2.12"), nullptr, nullptr},
        {"CVPPING ver=cvp/2.12 HTTP/1.0", Body("-20", "CVP/2.12"), nullptr, nullptr},
        {"CVPPING ver=CVP/2 HTTP/1.0", Body("-20", "CVP/2.12"), nullptr, nullptr},   // shorter than 8
    };
    for (const Row& r : rows) {
        std::string request = std::string(r.request) + "\r\n\r\n";
        EXPECT_EQ(Tcp(request), TcpReply(r.body)) << r.request;
        if (r.name != nullptr) {
            EXPECT_EQ(Value(r.name), r.value) << r.request;
        }
    }
}

TEST_F(CvpServerTest, ValuesAreCutAt128CharactersBeforeDecoding) {
    StoreCreate("V", "");
    struct Row { std::string value; std::string stored; };
    const Row rows[] = {
        {std::string(200, 'v'), std::string(128, 'v')},               // the cut
        {std::string(128, 'w'), std::string(128, 'w')},               // exactly 128: whole
        {std::string(125, 'a') + "%41", std::string(125, 'a') + "A"}, // an escape just inside
        {std::string(127, 'b') + "%41", ""},                          // an escape cut in half
        {std::string(120, 'c') + std::string(20, '&'), std::string(120, 'c') + std::string(8, ' ')},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(Tcp("CVPSET var=V&val=" + r.value + " HTTP/1.0\r\n\r\n"), TcpReply(Body("0")));
        std::string got = Value("V");
        if (!r.stored.empty()) {
            EXPECT_EQ(got, r.stored);
        } else {   // whatever the half escape becomes, nothing past the cut is read
            EXPECT_EQ(got.substr(0, 127), std::string(127, 'b'));
            EXPECT_LE(got.size(), 128u);
        }
    }
}

TEST_F(CvpServerTest, TargetsTooShortOrWithoutAmpersandAreRefused) {
    StoreCreate("X", "keep");
    struct Row { std::string request; std::string body; };
    const Row rows[] = {
        {"CVPSET v HTTP/1.0", Body("-19")},               // shorter than the four skipped characters
        {"CVPSET var= HTTP/1.0", Body("-19")},            // four characters, no "&"
        {"CVPSET var=X& HTTP/1.0", Body("-19")},          // nothing after the "&"
        {"CVPSET var=X&va HTTP/1.0", Body("-19")},        // fewer than four characters after it
        {"CVPSET var=X&val HTTP/1.0", Body("-19")},
        {"CVPCREATE ab HTTP/1.0", Body("-19")},
        {"CVPGET var HTTP/1.0", Body("-19")},
        {"CVPDELETE x HTTP/1.0", Body("-19")},
        {"CVPPING v HTTP/1.0", Body("-19")},
        {"CVPLIST abc HTTP/1.0", Body("-19")},
        {"CVPLIST var=&i HTTP/1.0", Body("-19")},
        {"CVPSET \x01\xff\x7f&\x80\x80\x80\x80\xfe HTTP/1.0", Body("-19")},   // bytes of any kind
        // Over-long targets are cut at 255 characters by the parser.
        {"CVPSET var=" + std::string(300, 'N') + "&val=1 HTTP/1.0", Body("-19")},   // the "&" is cut off
        {"CVPSET var=" + std::string(200, 'N') + "&val=1 HTTP/1.0", Body("-5")},
        {"CVPGET var=" + std::string(900, 'G') + " HTTP/1.0", Body("-5")},
        {"CVPDELETE var=" + std::string(900, 'D') + " HTTP/1.0", Body("-5")},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(Tcp(r.request + "\r\n\r\n"), TcpReply(r.body)) << r.request.substr(0, 40);
        EXPECT_EQ(Value("X"), "keep");
    }
    // A request line without CR in the whole buffer is not answered at all.
    EXPECT_EQ(Tcp("CVPSET var=X&val=gone HTTP/1.0" + std::string(1000, ' ')), "");
    EXPECT_EQ(Value("X"), "keep");
}

TEST_F(CvpServerTest, ListWalksTheStoreUntilMinusFive) {
    EXPECT_EQ(Tcp("CVPLIST var=&idx=0 HTTP/1.0\r\n\r\n"), TcpReply(Body("-5")));   // empty store
    StoreCreate("A", "1");
    StoreCreate("B=C", "2");   // the name reported is the text before the first "="
    StoreCreate("", "3");
    StoreSet("A", "4");        // A moves to the end
    struct Row { const char* index; std::string body; };
    const Row rows[] = {
        {"0", Body("0", "B")},
        {"+1", Body("0", "")},   // a sign is allowed; the empty name
        {"2", Body("0", "A")},
        {"3", Body("-5")},
        {"-1", Body("-5")},
        {"x", Body("0", "B")},   // no digits read as 0
    };
    for (const Row& r : rows)
        EXPECT_EQ(Tcp(std::string("CVPLIST var=&idx=") + r.index + " HTTP/1.0\r\n\r\n"), TcpReply(r.body)) << r.index;
}

TEST_F(CvpServerTest, GetThroughTheCvpDoorIsAnsweredLikeTheMethod) {
    StoreCreate("X", "a\tb");
    EXPECT_EQ(Tcp("GET /ZZCVPOP?op=CVPGET&var=X HTTP/1.0\r\n\r\n"), Tcp("CVPGET var=X HTTP/1.0\r\n\r\n"));
    StoreCreate("LAMP", "OFF");
    EXPECT_EQ(Tcp("GET /ZZCVPOP?op=CVPSET&var=LAMP&val=ON HTTP/1.0\r\nHost: x\r\n\r\n"), TcpReply(Body("0")));
    EXPECT_EQ(Value("LAMP"), "ON");
    EXPECT_EQ(HitCount, 0u);
}

TEST_F(CvpServerTest, DatagramsAreAnsweredByOneDatagramWithoutHeader) {
    StoreCreate("X", "a\tb");
    struct Row { const char* request; std::string reply; };
    const Row rows[] = {
        {"CVPGET var=X HTTP/1.0\r\n", Body("0", "a%09b")},
        {"CVPSET var=X&val=2 HTTP/1.0\r\n", Body("0")},
        {"CVPSET var=Y&val=2 HTTP/1.0\r\n", Body("-5")},
        {"CVPSET var=X HTTP/1.0\r\n", Body("-19")},
        {"CVPPING ver=CVP/2.12 HTTP/1.0\r\n", Body("0", "CVP/2.12")},
        {"CVPLIST var=&idx=0 HTTP/1.0\r\n", Body("0", "X")},
    };
    for (const Row& r : rows) EXPECT_EQ(Udp(r.request), r.reply) << r.request;
    // Without a CR nothing is answered (the server sends inside the pass: a short wait will do).
    EXPECT_EQ(Udp("CVPCREATE var=Z&val=1 HTTP/1.0", -1, 50), "(none)");
    EXPECT_EQ(Value("X"), "2");
    EXPECT_EQ(Value("Z"), "(-5)");
}
