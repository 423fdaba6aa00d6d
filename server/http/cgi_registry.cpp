// The CGI registry and the sending of CGI replies.
#include "server/http/cgi_registry.h"

#include <cstring>

#include "net/socket.h"
#include "platform/dos/dos_file.h"
#include "platform/local/server_end_transport.h"
#include "server/core/server_counters.h"
#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/http/request.h"
#include "server/http/request_path.h"
#include "server/http/responses.h"

// The fields every pass and every closed connection look at come first; a slot's reply bytes lie
// in CgiReplyData, so the slots themselves share a few cache lines instead of lying a page apart.
struct CgiSlot {
    uint16_t state;                  // CGI_FREE .. CGI_READY
    int16_t socket;                  // connection of the outstanding request, -1 for none
    uint16_t replyKind;              // CGI_REPLY_FILE, CGI_REPLY_DATA, CGI_REPLY_NONE
    int16_t replyLength;             // CGI_REPLY_DATA: bytes in the slot's CgiReplyData
    bool ownSiteOnly;                // requests another site's page made are refused
    CgiHandler handler;
    char name[CGI_NAME_SIZE];        // compared exactly with the request path's resolved form;
                                     // empty when free
    char replyFile[CGI_NAME_SIZE];   // CGI_REPLY_FILE: sent as it stands, not under the web root
    char upload[DOS_PATH_MAX];       // the outstanding request's temporary upload file, or empty
};
static_assert(CGI_REPLY_DATA_MAX <= INT16_MAX, "a reply length fits its 16-bit field");

// CgiRegistry: the registered programs in registration order, searched in index order (a name
// registered twice is served by its first slot); a registration finds no room when all are taken.
// Written by local programs and read by the server pass: a reply's fields are filled before the
// slot's state says READY. CgiReplyData holds each slot's reply bytes, by the slot's index.
static CgiSlot CgiRegistry[CGI_SLOTS];
static char CgiReplyData[CGI_SLOTS][CGI_REPLY_DATA_MAX];

static char* ReplyDataOf(const CgiSlot* slot) { return CgiReplyData[slot - CgiRegistry]; }

static HttpRequest CgiReplyRecord;   // used only to send finished CGI replies

// The first registered slot of that name, or none.
static CgiSlot* FindSlot(const char* name) {
    if (name == nullptr) return nullptr;
    for (CgiSlot& slot : CgiRegistry)
        if (slot.state != CGI_FREE && strcmp(slot.name, name) == 0) return &slot;
    return nullptr;
}

// The first registered slot that a request path names, read as the file system would resolve it,
// so that no spelling of a protected name ("//cgi-bin/x", "\cgi-bin\x") reaches its handler
// past the access check; or none. A path without that form names no slot. The form's buffer is
// gone again before the handler runs on the same stack.
static CgiSlot* FindRequestedSlot(const char* path) {
    char form[PATH_BUFFER_SIZE];
    if (path == nullptr || !NormalizedRequestPath(path, form, sizeof form)) return nullptr;
    return FindSlot(form);
}

// The slot of that name while it waits for its reply, or none.
static CgiSlot* WaitingSlot(const char* name) {
    CgiSlot* slot = FindSlot(name);
    return (slot != nullptr && slot->state == CGI_WAITING) ? slot : nullptr;
}

static bool Register(const char* name, CgiHandler handler) {
    // 1. The name must fit.
    if (name == nullptr || strlen(name) >= CGI_NAME_SIZE) return false;
    // 2-3. The first free slot.
    for (CgiSlot& slot : CgiRegistry) {
        if (slot.state != CGI_FREE) continue;
        CopyText(slot.name, name, sizeof slot.name);
        slot.handler = handler;
        slot.socket = -1;
        slot.ownSiteOnly = false;
        slot.state = CGI_IDLE;
        return true;
    }
    return false;
}

bool CgiRegister(const char* name, CgiRoutine routine) {
    return routine != nullptr && Register(name, CgiHandler{routine, 0, 0});
}

bool CgiRegisterProgram(const char* name, uint16_t program, uint32_t entry) {
    return program != 0 && Register(name, CgiHandler{nullptr, program, entry});
}

// The outstanding request's upload file, unless the handler took it: nothing else will.
static void DropUpload(CgiSlot* slot) {
    if (slot->upload[0] == '\0') return;
    DosDelete(slot->upload);   // one the handler moved or deleted is not there any more
    slot->upload[0] = '\0';
}

static void Unregister(CgiSlot* slot) {
    // No reply can come for an outstanding request any more: its connection is closed, not kept,
    // and its upload file goes.
    if (slot->socket >= 0) closesocket(slot->socket);
    DropUpload(slot);
    slot->state = CGI_FREE;
    slot->name[0] = '\0';
    slot->socket = -1;
}

bool CgiKeepToOwnSite(const char* name) {
    CgiSlot* slot = FindSlot(name);
    if (slot == nullptr) return false;
    slot->ownSiteOnly = true;
    return true;
}

bool CgiRefusesOtherSites(const char* path) {
    const CgiSlot* slot = FindRequestedSlot(path);
    return slot != nullptr && slot->ownSiteOnly;
}

bool CgiUnregister(const char* name) {
    CgiSlot* slot = FindSlot(name);
    if (slot == nullptr) return false;
    Unregister(slot);
    return true;
}

void CgiUnregisterProgram(uint16_t program) {
    if (program == 0) return;
    for (CgiSlot& slot : CgiRegistry)
        if (slot.state != CGI_FREE && slot.handler.routine == nullptr && slot.handler.program == program)
            Unregister(&slot);
}

bool CgiRespondFile(const char* name, const char* path) {
    CgiSlot* slot = WaitingSlot(name);
    if (slot == nullptr || path == nullptr || strlen(path) >= sizeof slot->replyFile) return false;
    CopyText(slot->replyFile, path, sizeof slot->replyFile);
    slot->replyKind = CGI_REPLY_FILE;
    slot->state = CGI_READY;
    return true;
}

bool CgiRespondBuffer(const char* name, const char* data, int16_t length) {
    CgiSlot* slot = WaitingSlot(name);
    if (length < 0) length = 0;
    if (slot == nullptr || (data == nullptr && length > 0)) return false;
    if (length > 0) memcpy(ReplyDataOf(slot), data, static_cast<size_t>(length));
    slot->replyLength = length;
    slot->replyKind = CGI_REPLY_DATA;
    slot->state = CGI_READY;
    return true;
}

bool CgiFinish(const char* name) {
    CgiSlot* slot = WaitingSlot(name);
    if (slot == nullptr) return false;
    slot->replyKind = CGI_REPLY_NONE;
    slot->state = CGI_READY;
    return true;
}

int CgiHandOff(int16_t socket, const char* path, char* query) {
    return CgiHandOffUpload(socket, path, query, nullptr);
}

bool CgiNameRegistered(const char* path) { return FindRequestedSlot(path) != nullptr; }

int CgiHandOffUpload(int16_t socket, const char* path, char* query, const char* upload) {
    // 1. The query is decoded whether or not a slot matches.
    DecodeArgs(query, query);
    // 2. The first slot of that name; a reply by datagram is never sent, so none for those.
    if (CvpSocket >= 0 && socket == CvpSocket) return CGI_NO_SUCH_NAME;
    CgiSlot* slot = FindRequestedSlot(path);
    if (slot == nullptr) return CGI_NO_SUCH_NAME;
    // 3. One request at a time.
    if (slot->state != CGI_IDLE) return CGI_BUSY;
    // 4. Waiting from before the call, so the handler may reply from within it.
    slot->state = CGI_WAITING;
    slot->replyLength = 0;
    slot->replyFile[0] = '\0';
    slot->socket = socket;
    CopyText(slot->upload, upload != nullptr ? upload : "", sizeof slot->upload);
    // 5. A local program's handler runs in that program; the platform waits for it.
    if (slot->handler.routine != nullptr)
        slot->handler.routine(query);
    else
        LocalCallHandler(slot->handler.program, slot->handler.entry, query);
    return CGI_HANDED_OFF;
}

const char* CgiUploadOf(const char* name) {
    const CgiSlot* slot = FindSlot(name);
    return slot == nullptr || slot->upload[0] == '\0' ? nullptr : slot->upload;
}

int16_t CgiSocket(const char* name) {
    CgiSlot* slot = FindSlot(name);
    return slot == nullptr ? -1 : slot->socket;
}

void SendCgiReplies() {
    for (CgiSlot& slot : CgiRegistry) {
        if (slot.state != CGI_READY) continue;
        // The connection is taken from the slot first, so an unregister while the reply is being
        // sent (a send yields) closes nothing under it.
        int16_t socket = slot.socket;
        slot.socket = -1;
        // So is the upload file, which may be the reply itself: it goes once the reply is sent.
        char upload[DOS_PATH_MAX];
        CopyText(upload, slot.upload, sizeof upload);
        slot.upload[0] = '\0';
        if (socket >= 0) {
            // 1. A record of its own, so the request being served is not disturbed.
            StartRequest(&CgiReplyRecord, RequestSource{socket, 0, 0, 0}, 0);
            CgiReplyRecord.method = METHOD_GET;
            // 2. The reply; the program supplies only the body.
            if (slot.replyKind == CGI_REPLY_FILE)
                SendFile(&CgiReplyRecord, slot.replyFile);
            else if (slot.replyKind == CGI_REPLY_DATA)
                SendMemoryReply(&CgiReplyRecord, ReplyDataOf(&slot), slot.replyLength);
            // 3. The exchange ends with the reply.
            closesocket(socket);
        }
        // What the handler left of the upload goes with the exchange.
        if (upload[0] != '\0') DosDelete(upload);
        // 4. Ready for the next request, unless the program left meanwhile.
        if (slot.state == CGI_READY) slot.state = CGI_IDLE;
    }
}

void CgiForgetSocket(int16_t socket) {
    if (socket < 0) return;
    for (CgiSlot& slot : CgiRegistry)
        if (slot.state != CGI_FREE && slot.socket == socket) slot.socket = -1;
}

void CgiReset() {
    memset(CgiRegistry, 0, sizeof CgiRegistry);
    for (CgiSlot& slot : CgiRegistry) slot.socket = -1;
}

int CgiSlotsInUse() {
    int n = 0;
    for (const CgiSlot& slot : CgiRegistry)
        if (slot.state != CGI_FREE) n++;
    return n;
}

int CgiSlotsBusy() {
    int n = 0;
    for (const CgiSlot& slot : CgiRegistry)
        if (slot.state == CGI_WAITING || slot.state == CGI_READY) n++;
    return n;
}
