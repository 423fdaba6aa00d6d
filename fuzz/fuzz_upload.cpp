// POST file upload over a first receive: the header reader, the multipart form reader, the
// temporary file and the hand-off.
//
// The input is the first receive of a connection: up to 1024 bytes in IoBuffer with the NUL after
// them, a POST request with its form when it is well-formed. The record has no socket, so once the
// bytes are used up a further receive fails without closing anything, as on a connection that has
// gone quiet, and replies are built in the buffer but go nowhere. Uploads go to C:\UP\ on the
// temporary drive; a CGI is registered under "/cgi-bin/up", and "/cgi-bin/safe" is both a CGI and
// protected.
#include <dirent.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_platform.h"
#include "net/ascii_text.h"
#include "platform/dos/dos_file.h"
#include "server/core/settings.h"
#include "server/http/access_control.h"
#include "server/http/cgi_registry.h"
#include "server/http/request.h"
#include "server/http/upload.h"

namespace {

constexpr const char* UPLOAD_CGI = "/cgi-bin/up";
constexpr const char* PROTECTED_CGI = "/cgi-bin/safe";
constexpr const char* REFERENCE = UPLOAD_FILE_REFERENCE;

bool HandedOff = false;
std::string Query;   // as the handler received it, decoded
std::string File;    // the temporary file's bytes, read by the handler, which owns the file

void TakeUpload(const char* query) {
    HandedOff = true;
    Query = query;
    File.clear();
    // The reference is the text's last: a field may hold the same words.
    size_t at = Query.rfind(REFERENCE);
    if (at == std::string::npos) return;
    const char* name = query + at + strlen(REFERENCE);
    int h = DosOpen(name, DOS_READ);
    if (h < 0) return;
    char piece[512];
    int32_t n;
    while ((n = DosRead(h, piece, sizeof piece)) > 0) File.append(piece, static_cast<size_t>(n));
    DosClose(h);
    DosDelete(name);
}

// The names of a host directory, "." and ".." left out.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Every client file name the CGI can read in the file part — from a "filename=" in any case to
// the next "=" — is a base name. The text fields before it reach the CGI as they were sent.
bool FileNamesAreBaseNames(const std::string& text, size_t filePartAt) {
    static const char KEY[] = "filename=";
    const size_t k = sizeof KEY - 1;
    for (size_t i = filePartAt; i + k <= text.size(); i++) {
        bool match = true;
        for (size_t j = 0; j < k && match; j++) match = AsciiLower(text[i + j]) == KEY[j];
        if (!match) continue;
        for (size_t j = i + k; j < text.size() && text[j] != '='; j++)
            if (text[j] == '\\' || text[j] == '/' || text[j] == ':') return false;
    }
    return true;
}

bool StartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// An error reply of the upload's table, built in the buffer.
bool KnownReply(const char* reply) {
    static const char* const STATUSES[] = {
        "HTTP/1.0 400 Request not understood\r\n",
        "HTTP/1.0 500 Cannot process POST data\r\n",
        "HTTP/1.0 500 Error writing to file. Disk full?\r\n",
        "HTTP/1.0 101 File has zero-length\r\n",
        "HTTP/1.0 500 Server error receiving POST data\r\n",
        "HTTP/1.0 404 not found\r\n",
        "HTTP/1.0 503 Server busy\r\n",
        "HTTP/1.0 401 Access Denied\r\n",
    };
    for (const char* status : STATUSES)
        if (StartsWith(reply, status)) return true;
    return false;
}

void CheckUpload(const uint8_t* data, size_t size) {
    // What every input starts from: the two CGIs idle, one protected prefix, names from 1 again.
    CgiReset();
    FUZZ_CHECK(CgiRegister(UPLOAD_CGI, TakeUpload));
    FUZZ_CHECK(CgiRegister(PROTECTED_CGI, TakeUpload));
    AccessReset();
    FUZZ_CHECK(AddAccessEntry("/cgi-bin/safe;x;dXNlcjpwYXNz"));
    UploadReset();
    HandedOff = false;
    Query.clear();
    File.clear();

    size_t n = size < IO_BUFFER_SIZE ? size : IO_BUFFER_SIZE;
    HttpRequest req;
    memcpy(IoBuffer, data, n);
    IoBuffer[n] = '\0';
    StartRequest(&req, RequestSource{-1, 0, 0, 0}, static_cast<uint16_t>(n));
    if (!ParseRequestLine(IoBuffer, &req)) return;
    int result = HandlePost(&req);

    // The reader stays inside the received bytes, and the fields it leaves are terminated.
    FUZZ_CHECK(req.cursor >= IoBuffer && req.cursor <= IoBuffer + IO_BUFFER_SIZE);
    FUZZ_CHECK(memchr(req.boundary, '\0', sizeof req.boundary) != nullptr);
    FUZZ_CHECK(memchr(PathBuffer, '\0', sizeof PathBuffer) != nullptr);
    FUZZ_CHECK(DosOpenHandles() == 0);
    if (result == 0) {
        // A hand-off: the text ends with the reference to the one temporary file, which held
        // exactly the bytes that lie before the closing delimiter at the end of the body.
        FUZZ_CHECK(HandedOff && req.handedOff == 1);
        FUZZ_CHECK(Query.size() <= 255);
        size_t at = Query.rfind(REFERENCE);
        FUZZ_CHECK(at != std::string::npos);
        FUZZ_CHECK(Query.compare(at + strlen(REFERENCE), std::string::npos, "C:\\UP\\TMP1.$$$") == 0);
        FUZZ_CHECK(UploadFilePartAt() <= at);
        FUZZ_CHECK(FileNamesAreBaseNames(Query, UploadFilePartAt()));
        size_t tail = strlen(req.boundary) + 8;
        FUZZ_CHECK(!File.empty() && File.size() + tail <= n);
        FUZZ_CHECK(memcmp(File.data(), data + n - tail - File.size(), File.size()) == 0);
    } else {
        // Any other end is a reply of the table, and the handler never saw the request.
        FUZZ_CHECK(result == 1 && !HandedOff);
        FUZZ_CHECK(KnownReply(IoBuffer));
    }
    // Nothing is left behind and nothing was written elsewhere: the owner deleted the file it
    // was given, and every error path deleted its own.
    FUZZ_CHECK(Names(std::string(FuzzDriveDir()) + "/UP").empty());
    std::vector<std::string> top = Names(FuzzDriveDir());
    FUZZ_CHECK(top.size() == 1 && top[0] == "UP");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzPlatformStart();
    FUZZ_CHECK(DosMakeDir("C:\\UP"));
    strcpy(TmpDir, "C:\\UP\\");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckUpload(data, size);
    return 0;
}
