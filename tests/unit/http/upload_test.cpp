// POST file upload over loopback: the form reader, the temporary file, the error replies and the
// hand-off to a CGI registered in-process.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/bios/bios_clock.h"
#include "platform/dos/dos_file.h"
#include "server/main/server_pass.h"
#include "server/core/settings.h"
#include "server/http/access_control.h"
#include "server/http/cgi_registry.h"
#include "server/http/upload.h"
#include "tests/unit/http/http_fixture.h"

namespace {

const char CGI[] = "/cgi-bin/up";
const std::string BOUNDARY = "----formBOUNDARY42";

// What the handler saw: the decoded argument text and the temporary file's bytes, which it takes
// over and deletes as an owner does.
std::string Query;
std::string Received;
bool Replies = true;
void TakeUpload(const char* query) {
    Query = query;
    Received.clear();
    size_t at = Query.rfind("$File=");   // the reference is the text's last
    if (at != std::string::npos) {
        const char* file = query + at;
        int h = DosOpen(file + 6, DOS_READ);
        if (h >= 0) {
            char piece[700];
            int32_t n;
            while ((n = DosRead(h, piece, sizeof piece)) > 0) Received.append(piece, static_cast<size_t>(n));
            DosClose(h);
            DosDelete(file + 6);
        }
    }
    if (Replies) CgiRespondBuffer(CGI, "taken", 5);
}

// The same under a name kept to its own site.
const char OWN_CGI[] = "/cgi-bin/own";
void TakeOwnSiteUpload(const char* query) {
    bool replies = Replies;
    Replies = false;
    TakeUpload(query);
    Replies = replies;
    CgiRespondBuffer(OWN_CGI, "taken", 5);
}

// One part of a form: the disposition after "name=", further header lines, the part's bytes.
std::string Part(const std::string& name, const std::string& headers, const std::string& data) {
    return "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=" + name + "\r\n" + headers + "\r\n" + data +
           "\r\n";
}
std::string Closing() { return "--" + BOUNDARY + "--\r\n"; }
std::string FilePart(const std::string& fileName, const std::string& data) {
    return Part("\"uploadname\"; filename=\"" + fileName + "\"", "Content-Type: application/octet-stream\r\n", data);
}

// A POST of the body with the headers a browser sends; extra header lines go before the end.
std::string Post(const std::string& path, const std::string& body, const std::string& extra = "") {
    return "POST " + path + " HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + BOUNDARY +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// Bytes that a line reader must not take apart: line ends, dashes, a NUL, the high half.
std::string Binary(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += static_cast<char>(i * 7 + i / 13);
    return s + "\r\n--" + BOUNDARY.substr(0, 5) + "\r\n" + std::string("\0x", 2);
}

class Upload : public HttpTest {
protected:
    void SetUp() override {
        HttpTest::SetUp();
        UploadReset();
        strcpy(TmpDir, "C:\\UP\\");
        ASSERT_TRUE(DosMakeDir("C:\\UP"));
        Query = "-";
        Received.clear();
        Replies = true;
        ASSERT_TRUE(CgiRegister(CGI, TakeUpload));
    }
    void TearDown() override {
        CgiUnregister(CGI);
        HttpTest::TearDown();
    }

    struct Served {
        std::string reply;
        uint32_t bytesIn;   // all the server read of the request
        int result;
        uint32_t hits;
    };
    // The request through the dispatcher, closed as the server pass closes it, and the replies of
    // the pass sent.
    Served Serve(int client) {
        Served out = {"", 0, -2, 0};
        HttpRequest* req = AcceptNext();
        if (req == nullptr) return out;
        uint32_t hitsBefore = HitCount;
        out.result = DispatchRequest(req);
        out.bytesIn = req->bytesIn;
        out.hits = HitCount - hitsBefore;
        if (!req->handedOff && req->socket >= 0) {
            closesocket(req->socket);
            CgiForgetSocket(req->socket);
            req->socket = -1;
        }
        SendCgiReplies();
        out.reply = Reply(client);
        return out;
    }
    Served Send(const std::string& request) { return Serve(Client(request)); }

    // The names left in the temporary directory.
    std::vector<std::string> TmpFiles() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(std::string(platform.DriveDir()) + "/UP"))
            names.push_back(e.path().filename().string());
        return names;
    }
};

const std::string TAKEN = "HTTP/1.0 200 OK\r\nServer: OzniWeb/2.1 (DOS)\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Length: 5\r\n\r\ntaken";

TEST_F(Upload, AFieldAndAFileReachTheCgiAndTheFileHoldsExactlyTheBytes) {
    const std::string data = Binary(3000);
    const std::string body = Part("\"dir\"", "", "C:\\DATA") + FilePart("C:\\Users\\me\\report.bin", data) + Closing();
    Served s = Send(Post(CGI, body));
    EXPECT_EQ(s.reply, TAKEN);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.hits, 1u);
    EXPECT_EQ(Query, "dir=C:\\DATA uploadname filename=report.bin= $File=C:\\UP\\TMP1.$$$");
    EXPECT_TRUE(Received == data) << Received.size();
    // A name that is taken is skipped; the count goes on through the run.
    platform.WriteFile("UP/TMP2.$$$", "old", 3);
    s = Send(Post(CGI, FilePart("b.txt", "second") + Closing()));
    EXPECT_EQ(s.reply, TAKEN);
    EXPECT_EQ(Query, "uploadname filename=b.txt= $File=C:\\UP\\TMP3.$$$");
    EXPECT_EQ(Received, "second");
    // The CGI is found under any spelling that resolves to its name.
    s = Send(Post("/cgi-bin//./up", FilePart("c.txt", "third") + Closing()));
    EXPECT_EQ(s.reply, TAKEN);
    EXPECT_EQ(Received, "third");
    EXPECT_EQ(TmpFiles(), std::vector<std::string>{"TMP2.$$$"});
}

TEST_F(Upload, ArgumentTextsOfFormShapes) {
    const std::string big(300, 'v');
    const struct {
        const char* why;
        std::string body;
        std::string query;
        std::string file;
    } rows[] = {
        {"the file alone: the text starts with its field", FilePart("a.txt", "abc") + Closing(),
         "uploadname filename=a.txt= $File=C:\\UP\\TMP1.$$$", "abc"},
        {"a file part under another field's name, as curl -F sends it",
         Part("\"file\"; filename=\"x.gif\"", "Content-Type: image/gif\r\n", "GIF") + Closing(),
         "file filename=x.gif= $File=C:\\UP\\TMP1.$$$", "GIF"},
        {"two text fields before the file", Part("\"a\"", "", "1") + Part("\"b\"", "", "two words") +
                                               FilePart("f", "F") + Closing(),
         "a=1 b=two words uploadname filename=f= $File=C:\\UP\\TMP1.$$$", "F"},
        {"a field after the file part is file data",
         FilePart("f", "F") + Part("\"late\"", "", "x") + Closing(),
         "uploadname filename=f= $File=C:\\UP\\TMP1.$$$",
         "F\r\n--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"late\"\r\n\r\nx"},
        {"a closing delimiter without its CR LF costs the file its last two bytes",
         FilePart("f", "abcdef") + "--" + BOUNDARY + "--", "uploadname filename=f= $File=C:\\UP\\TMP1.$$$", "abcd"},
        {"a client name is cut after its last separator of any kind",
         FilePart("C:\\a/b:c\\d.txt", "x") + Closing(), "uploadname filename=d.txt= $File=C:\\UP\\TMP1.$$$", "x"},
        {"separators that decoding would make are cut too",
         FilePart("..%5C..%2Fx%3Ay.txt", "x") + Closing(), "uploadname filename=y.txt= $File=C:\\UP\\TMP1.$$$", "x"},
        {"a name with no separator keeps its escapes",
         FilePart("a%41b", "x") + Closing(), "uploadname filename=aAb= $File=C:\\UP\\TMP1.$$$", "x"},
        {"a field may hold the reference's words: the real reference comes last",
         Part("\"a\"", "", "&$File=C:\\PWD") + FilePart("f", "x") + Closing(),
         "a= $File=C:\\PWD uploadname filename=f= $File=C:\\UP\\TMP1.$$$", "x"},
        {"fields too long for the text are cut, the file's reference stays whole",
         Part("\"big\"", "", big) + FilePart("f", "x") + Closing(),
         // 255 characters: the 21 of the reference, '"big"=' and the rest of the value
         "big=" + std::string(255 - 21 - 6, 'v') + " $File=C:\\UP\\TMP1.$$$", "x"},
        {"a cut that would halve an escape comes before the escape",
         Part("\"big\"", "", std::string(255 - 21 - 6 - 1, 'v') + "%41" + big) + FilePart("f", "x") + Closing(),
         "big=" + std::string(255 - 21 - 6 - 1, 'v') + " $File=C:\\UP\\TMP1.$$$", "x"},
        {"a '%' that starts no escape reaches the CGI as it came",
         Part("\"note\"", "", "50% off") + Part("\"end\"", "", "100%") + Part("\"two\"", "", "a%%b%4") +
             FilePart("f", "x") + Closing(),
         "note=50% off end=100% two=a%%b%4 uploadname filename=f= $File=C:\\UP\\TMP1.$$$", "x"},
        {"... while two hexadecimal digits after it are an escape, as ever",
         Part("\"a\"", "", "%41%4a") + FilePart("f", "x") + Closing(),
         std::string("a=A") + '\x40' + " uploadname filename=f= $File=C:\\UP\\TMP1.$$$", "x"},
        {"... and so in the file's name",
         FilePart("50% off.txt", "x") + Closing(), "uploadname filename=50% off.txt= $File=C:\\UP\\TMP1.$$$", "x"},
        {"a text field that holds filename= keeps its path; the file part's name is cut",
         Part("\"t\"", "", "see filename=C:\\a\\b.txt=ok") + FilePart("C:\\x\\y.txt", "x") + Closing(),
         "t=see filename=C:\\a\\b.txt=ok uploadname filename=y.txt= $File=C:\\UP\\TMP1.$$$", "x"},
        {"... and so does a text field's disposition",
         Part("\"t\"; filename=\"C:\\a\\b\"", "", "v") + FilePart("f", "x") + Closing(),
         "t filename=C:\\a\\b=v uploadname filename=f= $File=C:\\UP\\TMP1.$$$", "x"},
    };
    for (const auto& r : rows) {
        UploadReset();
        Query = "-";
        Served s = Send(Post(CGI, r.body));
        EXPECT_EQ(s.reply, TAKEN) << r.why;
        EXPECT_EQ(Query, r.query) << r.why;
        EXPECT_EQ(Received, r.file) << r.why;
        EXPECT_TRUE(TmpFiles().empty()) << r.why;
    }
}

TEST_F(Upload, ErrorsOfTheFormReadTheWholeBodyAndLeaveNoTemporaryFile) {
    const std::string data(2500, 'd');
    const std::string form = FilePart("f", data) + Closing();
    const std::string small = FilePart("f", "small") + Closing();   // the request fits one receive
    const struct {
        const char* why;
        std::string request;
        const char* status;
    } rows[] = {
        {"an empty file", Post(CGI, FilePart("f", "") + Closing()), "101 File has zero-length"},
        {"no file part", Post(CGI, Part("\"a\"", "", "1") + Closing()), "400 Request not understood"},
        {"a part without its disposition", Post(CGI, "--" + BOUNDARY + "\r\nContent-Type: x\r\n\r\n" + data + "\r\n" +
                                                         Closing()), "400 Request not understood"},
        {"a text value of two lines", Post(CGI, Part("\"a\"", "", "1\r\n2") + form), "400 Request not understood"},
        {"another boundary", Post(CGI, "--other\r\n" + form), "400 Request not understood"},
        {"a header the text field may not have", Post(CGI, Part("\"a\"", "X-Odd: 1\r\n", "1") + form),
         "400 Request not understood"},
        {"a field that decodes to a NUL would hide the file's reference from the CGI",
         Post(CGI, Part("\"a\"", "", "a%00b") + form), "400 Request not understood"},
        {"more bytes than the length announced", Post(CGI, small) + "extra", "500 Server error receiving POST data"},
    };
    for (const auto& r : rows) {
        Query = "-";
        Served s = Send(r.request);
        EXPECT_EQ(s.reply, ErrorPage(r.status)) << r.why;
        EXPECT_EQ(s.bytesIn, r.request.size()) << r.why;
        EXPECT_EQ(s.result, 1) << r.why;
        EXPECT_EQ(s.hits, 1u) << r.why;
        EXPECT_EQ(Query, "-") << r.why;
        EXPECT_TRUE(TmpFiles().empty()) << r.why;
    }
}

// The head of a POST that announces a body of `length` bytes and sends none of it.
std::string Head(const std::string& path, long length, const std::string& extra = "",
                 const std::string& type = "multipart/form-data; boundary=" + BOUNDARY) {
    return "POST " + path + " HTTP/1.0\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(length) +
           "\r\n" + extra + "\r\n";
}

TEST_F(Upload, RefusalsTheHeadDecidesComeBeforeTheBodyAndWriteNothing) {
    AddAccessEntry("/cgi-bin/safe;x;dXNlcjpwYXNz");
    ASSERT_TRUE(CgiRegister("/cgi-bin/safe", TakeUpload));
    ASSERT_TRUE(CgiRegister(OWN_CGI, TakeOwnSiteUpload));
    ASSERT_TRUE(CgiKeepToOwnSite(OWN_CGI));
    const long big = 200000000;   // far more than the test waits for
    const struct {
        const char* why;
        std::string head;
        const char* status;   // nullptr: the 401 reply
        uint32_t maxKib;      // upload_max
        uint64_t freeBytes;   // the temporary drive's free space, 0: as it is
    } rows[] = {
        {"credentials refused", Head("/cgi-bin/safe", big), nullptr, 0, 0},
        {"the protection covers every case of the path", Head("/CGI-BIN/SAFE", big), nullptr, 0, 0},
        {"and every spelling of it", Head("//cgi-bin\\./safe", big), nullptr, 0, 0},
        {"wrong credentials", Head("/cgi-bin/safe", big, "Authorization: Basic d3Jvbmc=\r\n"), nullptr, 0, 0},
        {"no CGI under the path", Head("/cgi-bin/none", big), "404 not found", 0, 0},
        {"a CGI name is compared with its case", Head("/CGI-BIN/UP", big), "404 not found", 0, 0},
        {"a path that climbs names nothing", Head("/x/../cgi-bin/up", big), "404 not found", 0, 0},
        {"a path without its leading slash names nothing", Head("cgi-bin/up", big), "404 not found", 0, 0},
        {"no boundary", Head(CGI, big, "", "text/plain"), "400 Request not understood", 0, 0},
        {"no body", Head(CGI, 0), "400 Request not understood", 0, 0},
        {"no Content-Length", "POST /cgi-bin/up HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + BOUNDARY +
                                  "\r\n\r\n", "400 Request not understood", 0, 0},
        {"another site's page posting to a program kept to its own site",
         Head(OWN_CGI, big, "Sec-Fetch-Site: cross-site\r\n"), "403 Forbidden", 0, 0},
        {"... or a page of the same host on another port",
         Head("//cgi-bin\\own", big, "sec-fetch-site:  Same-Site \r\n"), "403 Forbidden", 0, 0},
        {"a form of another origin, over plain HTTP where no Sec-Fetch-Site comes",
         Head(OWN_CGI, big, "Host: 10.0.0.5\r\nOrigin: http://10.0.0.9\r\n"), "403 Forbidden", 0, 0},
        {"a body longer than upload_max", Head(CGI, 64 * 1024 + 1), "500 Error writing to file. Disk full?", 64, 0},
        {"a body that would leave the drive less than its reserve",
         Head(CGI, 100000), "500 Error writing to file. Disk full?", 0, 100000 + UPLOAD_RESERVE_BYTES - 1},
    };
    for (const auto& r : rows) {
        Query = "-";
        Settings.uploadMaxKib = r.maxKib;
        DosLimitFreeSpace('C', r.freeBytes != 0 ? r.freeBytes : UINT64_MAX);
        const uint32_t before = BiosTickCount();
        Served s = Send(r.head);
        // Answered at once: what waits is only the short read-off after the reply, never the body.
        EXPECT_LT(BiosTickCount() - before, 3u * 18) << r.why;
        if (r.status != nullptr) {
            EXPECT_EQ(s.reply, ErrorPage(r.status)) << r.why;
        } else {
            EXPECT_EQ(s.reply.substr(0, 28), "HTTP/1.0 401 Access Denied\r\n") << r.why;
        }
        EXPECT_EQ(s.bytesIn, r.head.size()) << r.why;
        EXPECT_EQ(s.result, 1) << r.why;
        EXPECT_EQ(s.hits, 1u) << r.why;
        EXPECT_EQ(Query, "-") << r.why;
        EXPECT_TRUE(TmpFiles().empty()) << r.why;
    }
    EXPECT_EQ(LoginFailCount, 1u);   // only the wrong token counts
    EXPECT_TRUE(CgiUnregister("/cgi-bin/safe"));
    // Its own pages, the user, and clients that are no browser are served.
    for (const char* site : {"Sec-Fetch-Site: same-origin\r\n", "Sec-Fetch-Site: none\r\n", "",
                             "Host: 10.0.0.5:8080\r\nOrigin: http://10.0.0.5:8080\r\n"}) {
        Query = "-";
        EXPECT_EQ(Send(Post(OWN_CGI, FilePart("f", "small") + Closing(), site)).reply, TAKEN) << site;
        EXPECT_NE(Query, "-") << site;
    }
    EXPECT_TRUE(CgiUnregister(OWN_CGI));
}

TEST_F(Upload, TheTemporaryDriveKeepsItsReserveAndUploadMaxBoundsTheBody) {
    const std::string body = FilePart("f", std::string(3000, 'x')) + Closing();
    const uint64_t exact = body.size() + UPLOAD_RESERVE_BYTES;
    const uint32_t kib = static_cast<uint32_t>((body.size() + 1023) / 1024);
    const struct {
        const char* why;
        uint64_t freeBytes;   // 0: as the drive has it
        uint32_t maxKib;
        bool taken;
    } rows[] = {
        {"the drive as it is, no upload_max", 0, 0, true},
        {"exactly the body and the reserve free", exact, 0, true},
        {"one byte less", exact - 1, 0, false},
        {"upload_max just holds the body", 0, kib, true},
        {"upload_max one KiB short", 0, kib - 1, false},
    };
    for (const auto& r : rows) {
        UploadReset();
        Settings.uploadMaxKib = r.maxKib;
        DosLimitFreeSpace('C', r.freeBytes != 0 ? r.freeBytes : UINT64_MAX);
        Query = "-";
        Served s = Send(Post(CGI, body));
        EXPECT_EQ(s.reply, r.taken ? TAKEN : ErrorPage("500 Error writing to file. Disk full?")) << r.why;
        EXPECT_EQ(Query != "-", r.taken) << r.why;
        EXPECT_TRUE(TmpFiles().empty()) << r.why;
    }
}

TEST_F(Upload, ABodyThatStallsIsGivenUpWithinOnePaceWindowAndItsFileGoes) {
    const std::string data(3000, 'd');
    const std::string request = Post(CGI, Part("\"dir\"", "", "C:\\X") + FilePart("f", data) + Closing());
    const size_t headEnd = request.find("\r\n\r\n") + 4;
    const struct {
        const char* why;
        std::string sent;
        const char* status;
    } rows[] = {
        {"nothing after the head", request.substr(0, headEnd), "400 Request not understood"},
        {"silent within the form's lines", request.substr(0, request.find("uploadname")), "400 Request not understood"},
        {"silent within the file", request.substr(0, request.find(data) + 2000), "500 Cannot process POST data"},
        // A Content-Length 50 bytes more than the body: one wait while writing, none while draining.
        {"a Content-Length larger than the body",
         Post(CGI, Part("\"dir\"", "", "C:\\X") + FilePart("f", data) + Closing() + std::string(50, 'z'))
             .substr(0, request.size()), "500 Cannot process POST data"},
    };
    for (const auto& r : rows) {
        Query = "-";
        const uint32_t before = BiosTickCount();
        Served s = Send(r.sent);
        const uint32_t ticks = BiosTickCount() - before;
        EXPECT_EQ(s.reply, ErrorPage(r.status)) << r.why;
        EXPECT_GE(ticks, (BODY_PACE_SECONDS - 1) * 18u) << r.why << ": the body had its window";
        EXPECT_LE(ticks, (BODY_PACE_SECONDS + 1) * 18u) << r.why << ": one window, not a wait per receive";
        EXPECT_EQ(Query, "-") << r.why;
        EXPECT_TRUE(TmpFiles().empty()) << r.why;
    }
}

TEST_F(Upload, FailuresOfTheFileAndTheConnection) {
    const std::string form = FilePart("f", std::string(1500, 'd')) + Closing();
    // A body that stops short: the receive gives up, and the file goes.
    std::string request = Post(CGI, form);
    Served s = Send(request.substr(0, request.size() - 200));
    EXPECT_EQ(s.reply, ErrorPage("500 Cannot process POST data"));
    // No temporary directory: the file cannot be made.
    strcpy(TmpDir, "C:\\NONE\\");
    EXPECT_EQ(Send(request).reply, ErrorPage("500 Cannot process POST data"));
    // No room for a name beside a directory of 55 characters.
    strcpy(TmpDir, ("C:\\" + std::string(55, 'n') + "\\").c_str());
    EXPECT_EQ(Send(request).reply, ErrorPage("500 Cannot process POST data"));
    strcpy(TmpDir, "C:\\UP\\");
    // A write that fails: the disk is full as far as the upload can tell.
    DosFailAfter(2);   // the create, then the first write
    EXPECT_EQ(Send(request).reply, ErrorPage("500 Error writing to file. Disk full?"));
    DosFailAfter(0);
    EXPECT_TRUE(TmpFiles().empty());
    EXPECT_EQ(Query, "-");
}

// A handler that does what a program might with the upload's file: leave it, reply with it, move
// it, or nothing yet.
enum class Leaves { FILE, AS_REPLY, MOVED, NO_REPLY_YET };
Leaves Handling;
void HandleAndLeave(const char* query) {
    Query = query;
    const char* file = strstr(query, "$File=") + 6;
    if (Handling == Leaves::AS_REPLY) CgiRespondFile(CGI, file);
    if (Handling == Leaves::MOVED) DosRename(file, "C:\\KEPT.BIN");
    if (Handling == Leaves::FILE || Handling == Leaves::MOVED) CgiRespondBuffer(CGI, "taken", 5);
}

TEST_F(Upload, TheFileItsCgiLeavesGoesOnceTheReplyIsSent) {
    CgiUnregister(CGI);
    ASSERT_TRUE(CgiRegister(CGI, HandleAndLeave));
    const std::string request = Post(CGI, FilePart("f", "the bytes") + Closing());
    const struct {
        const char* why;
        Leaves handling;
        std::string reply;
    } rows[] = {
        {"a reply that leaves the file where POST wrote it", Leaves::FILE, TAKEN},
        {"the file itself as the reply: sent first", Leaves::AS_REPLY, Ok("application/octet-stream", 9, "the bytes")},
        {"a file the handler moved is its own", Leaves::MOVED, TAKEN},
    };
    for (const auto& r : rows) {
        UploadReset();
        Handling = r.handling;
        EXPECT_EQ(Send(request).reply, r.reply) << r.why;
        EXPECT_TRUE(TmpFiles().empty()) << r.why;
    }
    EXPECT_TRUE(DosExists("C:\\KEPT.BIN"));
    // A reply that comes in a later pass: the file stays until then.
    Handling = Leaves::NO_REPLY_YET;
    int client = Client(request);
    HttpRequest* req = AcceptNext();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(DispatchRequest(req), 0);
    SendCgiReplies();
    EXPECT_EQ(TmpFiles().size(), 1u);
    ASSERT_TRUE(CgiRespondBuffer(CGI, "late", 4));
    SendCgiReplies();
    EXPECT_EQ(Reply(client), Ok("application/octet-stream", 4, "late"));
    EXPECT_TRUE(TmpFiles().empty());
    // A program that goes before it replies takes its request's file with it.
    client = Client(request);
    req = AcceptNext();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(DispatchRequest(req), 0);
    EXPECT_EQ(TmpFiles().size(), 1u);
    EXPECT_TRUE(CgiUnregister(CGI));
    EXPECT_TRUE(TmpFiles().empty());
    EXPECT_EQ(Reply(client), "");
    ASSERT_TRUE(CgiRegister(CGI, TakeUpload));   // for the fixture's end
}

TEST_F(Upload, ABusyCgiKeepsItsWaitingRequestAndTheSecondFileGoes) {
    Replies = false;
    int first = Client(Post(CGI, FilePart("a", "first") + Closing()));
    HttpRequest* req = AcceptNext();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(DispatchRequest(req), 0);
    EXPECT_EQ(Received, "first");
    EXPECT_EQ(Send(Post(CGI, FilePart("b", "second") + Closing())).reply, ErrorPage("503 Server busy"));
    EXPECT_TRUE(TmpFiles().empty());
    ASSERT_TRUE(CgiRespondBuffer(CGI, "late", 4));
    SendCgiReplies();
    EXPECT_EQ(Reply(first), Ok("application/octet-stream", 4, "late"));
}

TEST_F(Upload, ALineEndSplitBetweenTwoReceivesIsReadAsOne) {
    // A request sent whole is received a full buffer at a time; a padding header moves the end of
    // the first buffer to just after the first byte of the line end chosen, so the second opens
    // with its partner.
    const std::string data = Binary(100);
    const std::string body = Part("\"dir\"", "", "C:\\X") + FilePart("p.bin", data) + Closing();
    const std::string padHeader = "X-Pad: \r\n";
    const struct {
        const char* why;
        std::string upToSplit;   // the bytes just before the buffer's end
    } rows[] = {
        {"the empty line that ends the headers", "\r\n\r"},
        {"the first delimiter line", "\r\n\r\n--" + BOUNDARY + "\r"},
        {"the text field's value", "C:\\X\r"},
        {"the file part's disposition", "filename=\"p.bin\"\r"},
        {"the file part's type", "octet-stream\r"},
        {"the empty line before the file data, after a whole line end", "octet-stream\r\n\r"},
    };
    for (const auto& r : rows) {
        const size_t split = Post(CGI, body).find(r.upToSplit) + r.upToSplit.size() + padHeader.size();
        ASSERT_LT(split, size_t{IO_BUFFER_SIZE}) << r.why;
        const std::string request = Post(CGI, body, "X-Pad: " + std::string(IO_BUFFER_SIZE - split, 'p') + "\r\n");
        ASSERT_EQ(request.find(r.upToSplit) + r.upToSplit.size(), size_t{IO_BUFFER_SIZE}) << r.why;
        UploadReset();
        Served s = Send(request);
        EXPECT_EQ(s.reply, TAKEN) << r.why;
        EXPECT_EQ(Query, "dir=C:\\X uploadname filename=p.bin= $File=C:\\UP\\TMP1.$$$") << r.why;
        EXPECT_TRUE(Received == data) << r.why << ": " << Received.size() << " bytes";
    }
}

TEST_F(Upload, SmallReceivesGiveTheSameUpload) {
    // The host clock: a piece the client sends a little later must be waited for, not timed out.
    ClockSetHost();
    const std::string data = Binary(2600);
    const std::string body = Part("\"dir\"", "", "C:\\X") + FilePart("p.bin", data) + Closing();
    const std::string request = Post(CGI, body);
    for (size_t pieceSize : {size_t{1}, size_t{7}, size_t{BOUNDARY.size() + 3}, size_t{1000}}) {
        UploadReset();
        int client = Client("");
        std::thread sender([&] {
            // The request line and the headers come whole, as the header reader needs them; the
            // form's lines and the closing delimiter follow in small pieces, the file's bytes in
            // larger ones.
            const size_t bodyStart = request.find("\r\n\r\n") + 4;
            const size_t fileStart = request.find(data);
            const size_t fileEnd = fileStart + data.size();
            for (size_t at = 0; at < request.size();) {
                size_t n = at == 0                             ? bodyStart
                           : (at >= fileStart && at < fileEnd) ? std::min<size_t>(512, fileEnd - at)
                                                               : pieceSize;
                n = std::min(n, request.size() - at);
                if (!LoopbackSend(client, request.data() + at, n)) break;
                at += n;
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        Served s = Serve(client);
        sender.join();
        EXPECT_EQ(s.reply, TAKEN) << pieceSize;
        EXPECT_EQ(Query, "dir=C:\\X uploadname filename=p.bin= $File=C:\\UP\\TMP1.$$$") << pieceSize;
        EXPECT_TRUE(Received == data) << pieceSize << ": " << Received.size() << " bytes";
    }
}

}  // namespace
