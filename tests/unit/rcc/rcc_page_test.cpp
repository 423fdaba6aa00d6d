// The page buffer under pieces longer than their estimate, and the helpers the pages use.
#include <chrono>
#include <string>
#include <thread>

#include "server/main/server_pass.h"
#include "server/http/cgi_registry.h"
#include "server/http/static_files.h"
#include "tests/support/loopback_client.h"

#include "server/main/startup.h"
#include "server/rcc/rcc.h"
#include "tests/unit/rcc/rcc_fixture.h"

namespace {

TEST_F(RccTest, ALongListingArrivesWholeThroughThePageBuffer) {
    // Every line formats far beyond its estimate: long host names, twice in each line.
    std::string lines;
    for (int i = 0; i < 26; i++) {   // names in the order DOS sorts them
        std::string name = std::string(200, static_cast<char>('a' + i % 26)) + std::to_string(i + 10);
        File("D/" + name, "x");
        lines += " <A HREF=\"/cgi-bin/rcc?ACTION=act&PATH=C:\\D\\" + name +
                 "\"><IMG SRC=\"/act.gif\" ALT=\"Actions\" BORDER=0 WIDTH=12 HEIGHT=12></A>"
                 " <A HREF=\"/cgi-bin/rcc?ACTION=Download&PATH=C:\\D\\" + name + "\">" + name + "</A>" +
                 "           1 ";
    }
    std::string page = Page("ACTION=dir&PATH=C:\\D");
    // The lines in order, whole; each ends with its date and time.
    size_t at = 0;
    for (size_t from = 0; from < lines.size();) {
        size_t end = lines.find("           1 ", from) + 13;
        std::string line = lines.substr(from, end - from);
        size_t found = page.find(line, at);
        ASSERT_NE(found, std::string::npos) << line.substr(0, 80);
        at = found + line.size();
        EXPECT_EQ(page.substr(at, 1), " ");
        from = end;
    }
    EXPECT_GT(page.size(), 16u * RCC_PAGE_SIZE);
}

TEST_F(RccTest, ABrowserThatLeavesStopsThePageAndTheNextOneIsServed) {
    for (int i = 0; i < 26; i++) File("D/" + std::string(200, static_cast<char>('a' + i)), "x");
    int client = LoopbackConnect(port, layer.own.c_str());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(LoopbackSend(client, "GET /cgi-bin/rcc?ACTION=dir&PATH=C:\\D HTTP/1.0\r\n\r\n"));
    HttpRequest* req = nullptr;
    for (int i = 0; i < 400 && req == nullptr; i++) {
        req = AcceptConnection(listener);
        if (req == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(req, nullptr);
    ASSERT_TRUE(ReceiveMore(req, IO_BUFFER_SIZE) && ParseRequestLine(req->buffer, req));
    LoopbackAbort(client);   // gone before the page: its sends fail, and the page stops
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(HandleGet(req), 0);
    EXPECT_LT(RccPageBytesSent(), 16u * RCC_PAGE_SIZE) << RccPageBytesSent();
    SendCgiReplies();
    EXPECT_EQ(CgiSocket(RCC_NAME), -1);
    EXPECT_EQ(Page("ACTION=boot&PATH=x"), Text(21));
}

TEST_F(RccTest, ATextLongerThanThePageBufferIsCutThere) {
    std::string texts;
    for (int i = 0; i < 21; i++) texts += "\n";
    texts += std::string(1100, 'x') + "\n";
    for (int i = 22; i < 31; i++) texts += "\n";
    File("local.str", texts);
    ASSERT_EQ(ReadLocalStrings(), 0);
    EXPECT_EQ(Page("ACTION=boot&PATH=x"), std::string(RCC_PAGE_SIZE, 'x'));
}

TEST(RccHelpers, ParentDirAndFormatThousands) {
    struct PathRow {
        const char* path;
        const char* parent;
    };
    const PathRow paths[] = {
        {"C:\\DIR\\FILE.TXT", "C:\\DIR"},   // the usual case
        {"C:\\DIR", "C:\\"},                 // a root keeps its backslash
        {"C:\\", "C:\\"},
        {"\\DIR", "\\"},                     // a root without a drive letter
        {"FILE.TXT", "."},                   // no directory at all
        {"", "."},
        {"C:\\DIR\\", "C:\\DIR"},            // a trailing backslash is cut
    };
    for (const PathRow& r : paths) {
        char path[64];
        snprintf(path, sizeof path, "%s", r.path);
        ParentDir(path);
        EXPECT_STREQ(path, r.parent) << r.path;
    }
    struct NumberRow {
        uint64_t n;
        const char* text;
    };
    const NumberRow numbers[] = {
        {0, "0"},           {999, "999"},            // one group
        {1000, "1,000"},    {1234567, "1,234,567"},  // first groups of one
        {12345, "12,345"},  {123456, "123,456"},     // of two and three
        {4294967295u, "4,294,967,295"},              // the 32-bit maximum
        {5000000000000ull, "5,000,000,000,000"},     // free space of a large host disk
    };
    for (const NumberRow& r : numbers) {
        char text[32];
        FormatThousands(r.n, text);
        EXPECT_STREQ(text, r.text) << r.n;
    }
}

}  // namespace
