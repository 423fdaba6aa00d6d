// POST file upload: the temporary file, the body streamed into it, the error replies and the
// hand-off to the CGI.
#include "server/http/upload.h"

#include <cstdio>
#include <cstring>

#include "platform/dos/dos_file.h"
#include "server/core/server_counters.h"
#include "server/core/settings.h"
#include "server/http/access_control.h"
#include "server/http/cgi_registry.h"
#include "server/http/request_path.h"
#include "server/http/responses.h"
#include "server/http/upload_form.h"

static const char NOT_UNDERSTOOD[] = "400 Request not understood";
static const char CANNOT_PROCESS[] = "500 Cannot process POST data";
static const char DISK_FULL[] = "500 Error writing to file. Disk full?";
static const char ZERO_LENGTH[] = "101 File has zero-length";
static const char BODY_MISCOUNTED[] = "500 Server error receiving POST data";

// Temporary names number 1 to 99999 ("TMP99999.$$$" still has eight characters before its dot);
// an upload tries at most TMP_NAME_TRIES names that are taken before it gives up.
constexpr uint32_t TMP_NUMBER_MAX = 99999;
constexpr int TMP_NAME_TRIES = 1000;
static uint32_t TmpNumber;   // the last number given in this run
static uint16_t HandedFilePartAt;   // where the last hand-off's file part started in its text

// The body as the headers announced it: what is still to come is worked out from the bytes
// received since the headers ended, whatever the form reader or the writer consumed of them.
struct PostBody {
    int32_t length;        // Content-Length
    uint32_t headerBytes;  // request line and headers, as ReadHeaders consumed them
};

// A fresh name in TmpDir: false when none fits a DOS path or every name tried is taken.
static bool MakeTmpName(char* name) {
    size_t dirLength = strlen(TmpDir);
    for (int tries = 0; tries < TMP_NAME_TRIES; tries++) {
        TmpNumber = TmpNumber % TMP_NUMBER_MAX + 1;
        char file[16];
        int n = snprintf(file, sizeof file, "TMP%lu.$$$", static_cast<unsigned long>(TmpNumber));
        if (dirLength + static_cast<size_t>(n) >= DOS_PATH_MAX) return false;
        memcpy(name, TmpDir, dirLength);
        memcpy(name + dirLength, file, static_cast<size_t>(n) + 1);
        if (!DosExists(name)) return true;
    }
    return false;
}

// Bytes received but not yet read.
static int32_t Unread(const HttpRequest* req) {
    return static_cast<int32_t>(req->length - (req->cursor - req->buffer));
}

// Reads and drops the body bytes that have not arrived yet, a buffer at a time; a receive that
// fails ends it.
static void DrainBody(HttpRequest* req, const PostBody& body) {
    int64_t left = static_cast<int64_t>(body.length) - (req->bytesIn - body.headerBytes);
    while (left > 0 && ReceiveMore(req, left < IO_BUFFER_SIZE ? static_cast<int>(left) : IO_BUFFER_SIZE))
        left -= req->length;
}

// An error reply: once the client has finished sending, and without the temporary file.
static int FailPost(HttpRequest* req, const PostBody& body, const char* status, const char* tmpName) {
    DrainBody(req, body);
    SendError(req, status);
    if (tmpName != nullptr) DosDelete(tmpName);
    return 1;
}

// A refusal that the head decides: it goes out before the body is read, and nothing is written.
static int RefuseBody(HttpRequest* req, const char* status) {
    SendError(req, status);
    CloseAfterEarlyReply(req);
    return 1;
}

// The body as announced fits the temporary drive with UPLOAD_RESERVE_BYTES to spare, and the
// configured upload_max. A drive whose free space is unknown is left to the file's creation.
static bool UploadFits(int32_t length, const char* tmpName) {
    const uint64_t announced = static_cast<uint64_t>(length);
    if (Settings.uploadMaxKib != 0 && announced > static_cast<uint64_t>(Settings.uploadMaxKib) * 1024) return false;
    char full[DOS_PATH_MAX];
    uint64_t freeBytes;
    if (!DosTrueName(tmpName, full, sizeof full) || !DosFreeSpace(full[0], &freeBytes)) return true;
    return freeBytes >= announced + UPLOAD_RESERVE_BYTES;
}

// Streams the file part into the temporary file, one receive at a time, each piece written before
// the next receive: nullptr when the file holds its bytes, else the error status. contentLength
// counts down the body bytes still to come; the closing delimiter is received but not written.
static const char* WriteUploadFile(HttpRequest* req, const char* tmpName, UploadForm* form) {
    int file = DosCreate(tmpName);
    if (file < 0) return CANNOT_PROCESS;
    const char* error = nullptr;
    int32_t piece = form->piece;
    bool receiveNeeded = form->receiveNeeded;
    while (req->contentLength > 0) {
        if (receiveNeeded) {
            int want = req->contentLength < IO_BUFFER_SIZE ? req->contentLength : IO_BUFFER_SIZE;
            if (!ReceiveMore(req, want)) {
                error = CANNOT_PROCESS;
                break;
            }
            piece = req->length;
        }
        if (piece > form->fileBytesLeft) piece = form->fileBytesLeft > 0 ? form->fileBytesLeft : 0;
        // Every byte received counts against the body, written or not.
        req->contentLength -= Unread(req);
        if (piece > 0 && DosWrite(file, req->cursor, static_cast<uint16_t>(piece)) < piece) {
            error = DISK_FULL;
            break;
        }
        req->cursor = req->buffer + req->length;
        receiveNeeded = true;
        form->fileBytesLeft -= piece;
    }
    DosClose(file);
    if (error == nullptr && form->fileSize < 1) error = ZERO_LENGTH;
    return error;
}

int HandlePost(HttpRequest* req) {
    if (req->path == nullptr) return 1;   // only a parsed request line reaches here
    // The headers: credentials, the body's length and the form's boundary. From their end the
    // body must keep coming at its pace.
    const bool headEnded = ReadHeaders(req);
    if (headEnded) StartBodyPace(req);
    const PostBody body = {req->contentLength, req->lineBytes};
    // What the head decides is answered before the body, which is then not read. The path as the
    // file system will resolve it, for the access check and the CGI lookup alike, as for GET; one
    // that would leave the web root, or lacks its leading "/", names nothing.
    if (!NormalizeRequestPath(req->path)) return RefuseBody(req, "404 not found");
    // Access control as for GET.
    char realm[REALM_SIZE];
    if (!CheckRequestAccess(req, realm)) {
        SendAccessDenied(req, realm);
        CloseAfterEarlyReply(req);
        return 1;
    }
    // A datagram has no body to follow it and no connection for a CGI reply.
    if (req->viaUdp) return RefuseBody(req, "404 not found");
    // A form another site's page posted to a program that serves its own site only.
    if (req->fromOtherSite && CgiRefusesOtherSites(req->path)) return RefuseBody(req, "403 Forbidden");
    // Only a multipart form with a body after a whole head is understood.
    if (!headEnded || req->contentLength <= 0 || req->boundary[0] == '\0') return RefuseBody(req, NOT_UNDERSTOOD);
    // A form for no program, or one the temporary drive cannot take, is not written at all.
    if (!CgiNameRegistered(req->path)) return RefuseBody(req, "404 not found");
    char tmpName[DOS_PATH_MAX];
    if (!MakeTmpName(tmpName)) return RefuseBody(req, CANNOT_PROCESS);
    if (!UploadFits(req->contentLength, tmpName)) return RefuseBody(req, DISK_FULL);
    // The form up to the file's first byte, then the file; every body byte must be accounted for.
    UploadForm form;
    if (!ReadUploadForm(req, tmpName, &form)) return FailPost(req, body, NOT_UNDERSTOOD, tmpName);
    const char* error = WriteUploadFile(req, tmpName, &form);
    if (error == nullptr && req->contentLength != 0) error = BODY_MISCOUNTED;
    if (error != nullptr) return FailPost(req, body, error, tmpName);
    // The CGI under the whole path receives the fields and the temporary file, which the registry
    // deletes after the reply unless the handler took it.
    HandedFilePartAt = form.filePartAt;
    int result = CgiHandOffUpload(req->socket, req->path, form.args, tmpName);
    if (result == CGI_HANDED_OFF) {
        CountUpload();
        req->handedOff = 1;
        return 0;
    }
    return FailPost(req, body, result == CGI_BUSY ? "503 Server busy" : "404 not found", tmpName);
}

uint16_t UploadFilePartAt() { return HandedFilePartAt; }

void UploadReset() {
    TmpNumber = 0;
    HandedFilePartAt = 0;
}
