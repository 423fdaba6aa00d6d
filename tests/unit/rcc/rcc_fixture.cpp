#include "tests/unit/rcc/rcc_fixture.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/socket.h"
#include "server/main/server_pass.h"
#include "server/core/settings.h"
#include "server/main/startup.h"
#include "server/http/access_control.h"
#include "server/http/cgi_registry.h"
#include "server/http/static_files.h"
#include "server/rcc/rcc.h"
#include "tests/support/loopback_client.h"

const char* const RCC_PAGE_START =
    "<html><head><title>Ozni Remote Control Centre</title></head>\n<body bgcolor=#FFFFFF>\n";
const char* const RCC_PAGE_END =
    "<font size=\"2\">Ozni Brantor + Email 2.1 build 0912 Remote Control Centre</font>\n</BODY>\n</HTML>\n";

// There is no Content-Length here, so only the closing of the connection marks the end of a page.
static const char OK_HTML[] = "HTTP/1.0 200 OK\r\nServer: OzniWeb/2.1 (DOS)\r\nContent-Type: text/html\r\n\r\n";
constexpr int WAIT_TRIES = 2000;   // x 5 ms of host time: generous, only a failure waits it out

void RccTest::SetUp() {
    platform.SetUp(true);
    layer.SetUp(platform);
    ResetSettings();
    strcpy(WebRoot, "C:\\WEB");
    strcpy(TmpDir, "C:\\TMP\\");
    AccessReset();
    CgiReset();
    store.SetUp(1024);
    RequestReboot = 0;
    std::string texts;
    // Writes 31 lines, T0 to T30. Text() must keep this layout: a text shown with an empty
    // argument reads "[T7 ]", space included.
    for (int i = 0; i < 31; i++) texts += "[T" + std::to_string(i) + " %s]\n";
    File("local.str", texts);
    File("WEB/index.htm", "home");
    File("TMP/keep", "");
    ASSERT_EQ(ReadLocalStrings(), 0);
    ASSERT_TRUE(CgiRegister(RCC_NAME, RccCallback));
    port = LoopbackFreePort(layer.own.c_str());
    listener = SocketLayerFixture::BoundSocket(SOCK_STREAM_TYPE, port, true);
    ASSERT_EQ(listen(listener, 2), 0) << SockErrno;
}

void RccTest::TearDown() {
    // The boot action leaves this at 1, which would otherwise carry over into the next test.
    RequestReboot = 0;
    EXPECT_TRUE(CgiUnregister(RCC_NAME));
    closesocket(listener);
    layer.TearDown();
    CgiReset();
    AccessReset();
    store.TearDown();
    ResetSettings();
    platform.TearDown();
}

std::string RccTest::Get(const std::string& query) {
    // The listen backlog completes the connection, so connecting and sending work before anything
    // has accepted.
    int client = LoopbackConnect(port, layer.own.c_str());
    EXPECT_GE(client, 0);
    if (client < 0) return "";
    EXPECT_TRUE(LoopbackSend(client, "GET /cgi-bin/rcc?" + query + " HTTP/1.0\r\n\r\n"));
    HttpRequest* req = nullptr;
    // Accepting can come up empty at first; 2000 tries of 5 ms give up after about 10 seconds.
    for (int i = 0; i < WAIT_TRIES && req == nullptr; i++) {
        req = AcceptConnection(listener);
        if (req == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(req, nullptr);
    if (req != nullptr) {
        // The dispatcher's road for a GET, then the registry step of the same pass.
        if (ReceiveMore(req, IO_BUFFER_SIZE) && ParseRequestLine(req->buffer, req)) HandleGet(req);
        // A request handed to a handler keeps its socket for the registry step. Otherwise it is
        // closed here, and the registry is told the number before -1 overwrites it.
        if (!req->handedOff && req->socket >= 0) {
            closesocket(req->socket);
            CgiForgetSocket(req->socket);
            req->socket = -1;
        }
        // Must run before the client reads: on this single thread nothing else would send the
        // waiting reply.
        SendCgiReplies();
    }
    bool closed = false;
    std::string reply = LoopbackReceiveUntilClose(client, LOOPBACK_WAIT_MS, &closed);
    EXPECT_TRUE(closed) << "the server did not close the connection";
    LoopbackClose(client);
    EXPECT_EQ(CgiSocket(RCC_NAME), -1) << "the slot still holds a connection";
    return reply;
}

std::string RccTest::Page(const std::string& query) {
    std::string reply = Get(query);
    std::string head = std::string(OK_HTML) + RCC_PAGE_START;
    std::string end = RCC_PAGE_END;
    EXPECT_EQ(reply.compare(0, head.size(), head), 0) << reply;
    // The size test comes first because a shorter reply would wrap the unsigned subtraction and
    // make compare throw.
    EXPECT_TRUE(reply.size() >= head.size() + end.size() &&
                reply.compare(reply.size() - end.size(), end.size(), end) == 0) << reply;
    // The expectations above don't stop the test, so a short reply is returned whole instead of
    // reaching substr.
    if (reply.size() < head.size() + end.size()) return reply;
    return reply.substr(head.size(), reply.size() - head.size() - end.size());
}

void RccTest::File(const std::string& relPath, const std::string& bytes) {
    platform.WriteFile(relPath.c_str(), bytes.data(), bytes.size());
}

std::string RccTest::HostPath(const std::string& relPath) { return std::string(platform.DriveDir()) + "/" + relPath; }

// A missing file also gives "", so only HostExists tells it from an empty one.
std::string RccTest::HostFile(const std::string& relPath) {
    std::ifstream in(HostPath(relPath), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool RccTest::HostExists(const std::string& relPath) {
    struct stat st;
    // lstat doesn't follow links, so a dangling symbolic link still counts as existing.
    return lstat(HostPath(relPath).c_str(), &st) == 0;
}

std::string RccTest::Text(int n, const std::string& arg) { return "[T" + std::to_string(n) + " " + arg + "]"; }

std::string RccTest::Form(const char* action, const std::string& path, int label, const std::string& extra) {
    return std::string("<FORM ACTION=/cgi-bin/rcc method=GET>\n") +
           "    <INPUT TYPE=\"hidden\" name=\"action\" value=\"" + action + "\">\n" +
           "    <INPUT TYPE=\"hidden\" name=\"path\" value=\"" + path + "\">\n" + extra +
           "    <INPUT TYPE=\"submit\" value=\"" + Text(label) + "\">\n</FORM>\n";
}

// A null error drops the " - " part too; listed is the directory the button opens.
std::string RccTest::Message(const std::string& text, const char* error, const char* listed) {
    return "<font face=Arial size=+1>" + text + (error ? std::string(" - ") + error : std::string()) +
           "</font>\n" + Form("dir", listed, 7);
}
