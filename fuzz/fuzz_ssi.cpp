// The include tag finder and parser over a buffer, and a whole page sent by ProcessIncludes.
//
// The input is an HTML page. The tag finder and parser get its first piece in a buffer of
// exactly its length, so a look beyond it is caught. The page is then written to C:\WEB\PAGE.HTM
// on the temporary drive and sent in parse mode on a real connection through the socket layer
// (an own address on the loopback network; a host thread reads the other end). Beside it lie a
// file to include, a subdirectory's page and one in the parent directory; the store holds a few
// variables and one CGI is registered, whose handler replies at once.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_platform.h"
#include "fuzz/page_connection.h"
#include "fuzz/page_reader.h"
#include "net/socket.h"
#include "platform/dos/dos_file.h"
#include "platform/stack/stack.h"
#include "server/vars/var_store.h"
#include "server/cvp/watch.h"
#include "server/http/cgi_registry.h"
#include "server/http/includes.h"

namespace {

constexpr const char* PAGE = "C:\\WEB\\PAGE.HTM";
constexpr const char* CGI_NAME = "/cgi-bin/t";
constexpr uint16_t STORE_SIZE = 1024;

int16_t Connection = -1;   // the page's connection, open for the whole run
uint64_t SentInAll = 0;    // bytes sent on it so far
char StoreBytes[STORE_SIZE];

void ReplyingHandler(const char* query) {
    CgiRespondBuffer(CGI_NAME, query, static_cast<int16_t>(strnlen(query, 100)));
}

void WriteText(const char* relPath, const char* text) { FuzzWriteFile(relPath, text, strlen(text)); }

// What each input starts from: the variables and the one CGI.
void ResetTables() {
    StoreSetBuffer(StoreBytes, STORE_SIZE);
    WatchReset();
    StoreCreate("LAMP", "ON");
    StoreCreate("HTML", "<b>&amp;</b>");
    StoreCreate("V126", std::string(126, 'v').c_str());
    StoreCreate("V127", std::string(127, 'w').c_str());
    CgiReset();
    CgiRegister(CGI_NAME, ReplyingHandler);
}

// FindTagStart and ParseTag over the first piece, held in exactly its bytes.
void CheckTagParser(const uint8_t* data, size_t size) {
    int n = static_cast<int>(size < SSI_CHUNK ? size : SSI_CHUNK);
    if (n == 0) return;
    std::vector<char> bytes(data, data + n);
    int k = FindTagStart(bytes.data(), n);
    FUZZ_CHECK(k >= 0 && k <= n);
    const void* opener = memmem(bytes.data(), static_cast<size_t>(n), "<!--#", 5);
    if (opener != nullptr) {
        // The first complete opener wins: a beginning of one can only stand in the last 4 bytes.
        FUZZ_CHECK(k == static_cast<const char*>(opener) - bytes.data());
    } else if (k < n) {
        // A beginning of an opener that the end of the bytes cuts off.
        FUZZ_CHECK(n - k < 5 && memcmp(bytes.data() + k, "<!--#", static_cast<size_t>(n - k)) == 0);
    }
    if (opener == nullptr) return;
    std::vector<char> tagBytes(bytes.begin() + k, bytes.end());
    int m = static_cast<int>(tagBytes.size());
    IncludeTag tag;
    if (!ParseTag(tagBytes.data(), m, &tag)) return;
    FUZZ_CHECK(tag.kind >= TAG_OTHER && tag.kind <= TAG_SVAR);
    if (tag.kind == TAG_OTHER) FUZZ_CHECK(tag.argStart == 0);
    FUZZ_CHECK(tag.argStart <= tag.argEnd && tag.argEnd < tag.tagEnd && tag.tagEnd <= m);
    FUZZ_CHECK(tagBytes[static_cast<size_t>(tag.argEnd)] == '"');
    FUZZ_CHECK(tagBytes[static_cast<size_t>(tag.tagEnd - 1)] == '>');
}

// The page as the client receives it: exactly the bytes sent, and the page itself when it holds
// no tag. No CGI slot keeps the page's connection afterwards.
void CheckPage(const uint8_t* data, size_t size) {
    FuzzWriteFile("WEB/PAGE.HTM", data, size);
    HttpRequest req;
    StartRequest(&req, RequestSource{Connection, 0, 0, 0}, 0);
    int file = DosOpen(PAGE, DOS_READ);
    FUZZ_CHECK(file >= 0);
    ProcessIncludes(&req, file, PAGE, -1, 0);
    DosClose(file);
    StackFlushAll();   // what the server pass's next halt does for a connection that stays open
    FUZZ_CHECK(DosOpenHandles() == 0);
    FUZZ_CHECK(CgiSocket(CGI_NAME) == -1);

    SentInAll += req.bytesOut;
    std::string received;
    FUZZ_CHECK(PageReaderTake(SentInAll, &received));
    FUZZ_CHECK(received.size() == req.bytesOut);
    if (memmem(data, size, "<!--#", 5) == nullptr)
        FUZZ_CHECK(received.size() == size && memcmp(received.data(), data, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzPlatformStart();
    Connection = PageConnectionOpen();
    WriteText("WEB/PART.TXT", "[<!--#echo var=\"LAMP\" -->]");
    WriteText("WEB/SUB/INDEX.HTM", "sub <!--#svar=\"VER\" -->");
    WriteText("INDEX.HTM", "root");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ResetTables();
    CheckTagParser(data, size);
    CheckPage(data, size);
    return 0;
}
