// The Remote Control Centre's query: every action over a small tree of files, with the drive's
// directory as the boundary no query may cross.
//
// The input is a query as a browser sends it after "/cgi-bin/rcc?" (up to its first NUL, at most
// 400 bytes): the registry decodes it and calls the handler, whose page goes out on a real
// connection through the socket layer. An input that begins with "!" is a form instead: its
// "&"-separated name=value fields, then a file, are POSTed in one receive, so the Centre is handed
// the temporary file POST wrote, which no answer may leave behind. The page goes out (an own address on the loopback network; a host thread
// reads the other end). Drive C: holds a directory with a file and a subdirectory, the web root
// with the upload pages, a temporary file as POST leaves one, and symbolic links out of the drive
// (to a directory, to a file, absolute). Drive D: is a directory of its own. Beside the drives lies
// "outside" with SECRET and a subdirectory: no query may read, list, create, rename or delete
// anything there. The drives are laid anew before every input, and the clock set back.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_platform.h"
#include "fuzz/page_connection.h"
#include "fuzz/page_reader.h"
#include "net/socket.h"
#include "platform/bios/bios_clock.h"
#include "platform/dos/dos_file.h"
#include "platform/stack/stack.h"
#include "server/main/server_pass.h"
#include "server/core/settings.h"
#include "server/main/startup.h"
#include "server/http/cgi_registry.h"
#include "server/http/request.h"
#include "server/http/upload.h"
#include "server/rcc/rcc.h"

namespace {

constexpr size_t MAX_QUERY_INPUT = 400;   // well beyond the longest query the handler takes apart
constexpr EmulatedTime START = {2026, 3, 14, 6, 10, 0, 0, 0};
constexpr const char SECRET_TEXT[] = "outside secret";
constexpr const char PAGE_START[] =
    "HTTP/1.0 200 OK\r\nServer: OzniWeb/2.1 (DOS)\r\nContent-Type: text/html\r\n\r\n"
    "<html><head><title>Ozni Remote Control Centre</title></head>\n<body bgcolor=#FFFFFF>\n";
constexpr const char PAGE_END[] = "</BODY>\n</HTML>\n";
constexpr char FORM_MARK = '!';
constexpr const char BOUNDARY[] = "fz";
constexpr const char POSTED_FILE[] = "C:\\TMP\\TMP2.$$$";   // TMP1.$$$ is taken, so POST names this

int16_t Connection = -1;   // the pages' connection, open for the whole run
uint64_t SentInAll = 0;    // bytes sent on it so far
std::string Outside;       // the directory beside the drives
std::string OutsideState;  // what it held at the start
std::string DriveD;

// Every entry below a directory with its kind, size, contents of small files and time.
std::string Snapshot(const std::string& dir) {
    std::string state;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        struct stat st;
        FUZZ_CHECK(lstat(it->path().c_str(), &st) == 0);
        state += it->path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                 std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
    }
    return state;
}

void WriteText(const char* relPath, const char* text) { FuzzWriteFile(relPath, text, strlen(text)); }

void Link(const std::string& target, const char* name) {
    std::string at = std::string(FuzzDriveDir()) + "/" + name;
    FUZZ_CHECK(symlink(target.c_str(), at.c_str()) == 0);
}

// The drives as every input meets them.
void LayDrives() {
    std::error_code ignored;
    for (const char* dir : {FuzzDriveDir(), DriveD.c_str()}) {
        for (auto& entry : std::filesystem::directory_iterator(dir, ignored)) std::filesystem::remove_all(entry.path(), ignored);
    }
    WriteText("DIR/A.TXT", "inside");
    WriteText("DIR/SUB/B.TXT", "inside");
    WriteText("WEB/uploadok.htm", "<p>stored</p>");
    WriteText("WEB/uploadfl.htm", "<p>failed</p>");
    WriteText("TMP/TMP1.$$$", "uploaded");
    Link("../outside", "LINKOUT");
    Link("../outside/SECRET", "FILEOUT");
    Link(Outside, "ABSOUT");
    std::filesystem::create_directories(DriveD + "/D1", ignored);
}

// The page texts, each with its argument, and one with a "%" that is no format.
void LoadTexts() {
    std::string texts;
    for (int i = 0; i < LOCAL_STRINGS_COUNT; i++) texts += "[T" + std::to_string(i) + " %s %d %n]\n";
    FuzzWriteFile("local.str", texts.data(), texts.size());
    FUZZ_CHECK(ReadLocalStrings() == 0);
}

// The page as the browser receives it: every byte counted as sent, framed as a page; or, for a
// download, nothing on the connection and the file named for the registry to send.
void CheckReply(bool download) {
    StackFlushAll();   // what the server pass's next halt does for a connection that stays open
    uint32_t sent = RccPageBytesSent();
    SentInAll += sent;
    std::string received;
    FUZZ_CHECK(PageReaderTake(SentInAll, &received));
    FUZZ_CHECK(received.size() == sent);
    if (download) return;
    FUZZ_CHECK(received.compare(0, sizeof PAGE_START - 1, PAGE_START) == 0);
    FUZZ_CHECK(received.size() >= sizeof PAGE_END - 1 &&
               received.compare(received.size() - (sizeof PAGE_END - 1), sizeof PAGE_END - 1, PAGE_END) == 0);
}

// A form refused before the hand-off: "400 Request not understood" reaches the browser, and the
// temporary file is gone.
void CheckRefusal() {
    static const char REFUSAL[] = "HTTP/1.0 400 Request not understood\r\n";
    FUZZ_CHECK(strncmp(IoBuffer, REFUSAL, sizeof REFUSAL - 1) == 0);
    StackFlushAll();
    SentInAll += strlen(IoBuffer);
    std::string received;
    FUZZ_CHECK(PageReaderTake(SentInAll, &received));
    FUZZ_CHECK(received == IoBuffer);
    FUZZ_CHECK(!DosExists(POSTED_FILE));
    FUZZ_CHECK(DosOpenHandles() == 0);
}

// The fields as a multipart POST to the Centre with a file after them, in IoBuffer; false when a
// field holds a line end (no browser sends one in a value) or the request passes one receive.
bool BuildForm(const char* fields, HttpRequest* req) {
    if (strpbrk(fields, "\r\n") != nullptr) return false;
    std::string body;
    for (const char* f = fields; *f != '\0';) {
        size_t n = strcspn(f, "&");
        std::string field(f, n);
        size_t eq = field.find('=');
        std::string name = field.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : field.substr(eq + 1);
        body += std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                value + "\r\n";
        f += n;
        if (*f == '&') f++;
    }
    body += std::string("--") + BOUNDARY +
            "\r\nContent-Disposition: form-data; name=\"uploadname\"; filename=\"up.txt\"\r\n"
            "Content-Type: text/plain\r\n\r\nposted\r\n--" + BOUNDARY + "--\r\n";
    std::string request = "POST /cgi-bin/rcc HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nContent-type: multipart/form-data; boundary=" + BOUNDARY + "\r\n\r\n" + body;
    if (request.size() > IO_BUFFER_SIZE) return false;
    memcpy(IoBuffer, request.data(), request.size());
    IoBuffer[request.size()] = '\0';
    StartRequest(req, RequestSource{Connection, 0, 0, 0}, static_cast<uint16_t>(request.size()));
    return ParseRequestLine(IoBuffer, req);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzPlatformStart();
    Connection = PageConnectionOpen();
    FuzzWriteOutside("outside/SECRET", SECRET_TEXT, sizeof SECRET_TEXT - 1);
    FuzzWriteOutside("outside/SUB/INNER", SECRET_TEXT, sizeof SECRET_TEXT - 1);
    Outside = std::string(FuzzBaseDir()) + "/outside";
    DriveD = std::string(FuzzBaseDir()) + "/d";
    std::filesystem::create_directories(DriveD);
    DosMapDrive('D', DriveD.c_str());
    LoadTexts();
    OutsideState = Snapshot(Outside);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ResetSettings();
    strcpy(WebRoot, "C:\\WEB");
    strcpy(TmpDir, "C:\\TMP\\");
    ClockSetManual(&START, false);
    LayDrives();
    CgiReset();
    FUZZ_CHECK(CgiRegister(RCC_NAME, RccCallback));
    RequestReboot = 0;

    char query[MAX_QUERY_INPUT + 1];
    size_t n = strnlen(reinterpret_cast<const char*>(data), size < MAX_QUERY_INPUT ? size : MAX_QUERY_INPUT);
    memcpy(query, data, n);
    query[n] = '\0';
    if (query[0] == FORM_MARK) {
        static HttpRequest req;
        UploadReset();
        if (!BuildForm(query + 1, &req)) return 0;
        // The form has the shape POST takes; only fields that would take the file's reference
        // apart are refused before the Centre sees them.
        if (HandlePost(&req) != 0) {
            CheckRefusal();
            return 0;
        }
    } else {
        FUZZ_CHECK(CgiHandOff(Connection, RCC_NAME, query) == CGI_HANDED_OFF);
    }
    // The handler always ends its request: a page finished, or a file named for the registry.
    FUZZ_CHECK(!CgiFinish(RCC_NAME));
    bool download = RccPageBytesSent() == 0;
    CheckReply(download);
    CgiForgetSocket(Connection);   // the connection stays for the next input
    SendCgiReplies();
    FUZZ_CHECK(CgiSocket(RCC_NAME) == -1);
    FUZZ_CHECK(DosOpenHandles() == 0 && DosActiveSearches() == 0);
    // A posted file was placed where the form said, or removed: never left as it was written.
    FUZZ_CHECK(!DosExists(POSTED_FILE));

    // Nothing outside the drives was touched, and nothing new lies beside them.
    FUZZ_CHECK(Snapshot(Outside) == OutsideState);
    int beside = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator(FuzzBaseDir(), ignored); it != std::filesystem::directory_iterator();
         it.increment(ignored))
        beside++;
    FUZZ_CHECK(beside == 3);   // the drives C: and D: and "outside"
    return 0;
}
