// The CVP data methods and the reply format shared by every CVP method.
#include "server/cvp/cvp_methods.h"
#include <cstring>
#include "net/ascii_text.h"
#include "server/core/settings.h"
#include "server/vars/bounded_text.h"
#include "server/vars/var_store.h"
#include "server/cvp/watch.h"
#include "server/http/access_log.h"

// A target of at least the four unexamined characters; nullptr for a shorter one, so nothing is
// read past the text.
static const char* TargetAfterSkip(const HttpRequest* req) {
    if (req->path == nullptr || strnlen(req->path, CVP_SKIP) < static_cast<size_t>(CVP_SKIP)) return nullptr;
    return req->path + CVP_SKIP;
}

bool SplitCvpArgs(const HttpRequest* req, CvpArgs* args) {
    args->name[0] = args->param[0] = '\0';
    // Skip four characters; the first "&" after them ends the name.
    const char* name = TargetAfterSkip(req);
    if (name == nullptr) return false;
    const char* amp = strchr(name, '&');
    if (amp == nullptr) return false;
    size_t n = static_cast<size_t>(amp - name);
    if (n >= sizeof args->name) n = sizeof args->name - 1;
    memcpy(args->name, name, n);
    args->name[n] = '\0';
    // The "&" and four characters are skipped; the parameter is cut to 128 characters.
    const char* param = amp + 1;
    if (strnlen(param, CVP_SKIP) < static_cast<size_t>(CVP_SKIP)) return false;
    param += CVP_SKIP;
    size_t v = strnlen(param, CVP_VALUE_MAX);
    memcpy(args->param, param, v);
    args->param[v] = '\0';
    return true;
}

bool CvpTargetName(const HttpRequest* req, char* name, int size) {
    name[0] = '\0';
    const char* text = TargetAfterSkip(req);
    if (text == nullptr) return false;
    size_t n = strcspn(text, " ");
    if (n >= static_cast<size_t>(size)) n = static_cast<size_t>(size) - 1;
    memcpy(name, text, n);
    name[n] = '\0';
    return true;
}

int16_t CvpDecimal(const char* text) {
    // Wraps on endless digits, as a 16-bit reader would.
    uint32_t n = static_cast<uint32_t>(AsciiSignedNumber(text));
    return static_cast<int16_t>(static_cast<uint16_t>(n & 0xFFFFu));
}

// A fixed part of a reply, its length known when the server is built.
template <size_t N>
static void AppendFixed(BoundedText* out, const char (&text)[N]) {
    out->AppendBytes(text, N - 1);
}

void SendCvpReply(HttpRequest* req, int16_t code, const char* value) {
    AccessLogStatus(200);   // the HTTP status of every reply, the result code in its body
    BoundedText out = StartText(req->buffer, IO_BUFFER_SIZE + 1);
    if (!req->viaUdp) {
        AppendFixed(&out, "HTTP/1.0 200 OK\r\n");
        out.Append(SERVER_HEADER);
        AppendFixed(&out, "\r\nContent-Type: text/html\r\n");
    }
    char number[12];
    int digits = AsciiFormatSigned(code, number);
    AppendFixed(&out, "\r\n");
    out.AppendBytes(number, static_cast<size_t>(digits));
    AppendFixed(&out, "\r\n");
    if (value != nullptr) {
        AppendFixed(&out, "val=");
        out.Append(value);
        AppendFixed(&out, "\r\n");
    }
    AppendFixed(&out, "\r\n");
    req->length = static_cast<uint16_t>(out.length);
    SendBuffer(req);
}

bool TakeCvpArgs(HttpRequest* req, CvpArgs* args) {
    if (SplitCvpArgs(req, args)) return true;
    SendCvpReply(req, CVP_BAD_REQUEST, nullptr);
    return false;
}

bool TakeCvpName(HttpRequest* req, char* name, int size) {
    if (CvpTargetName(req, name, size)) return true;
    SendCvpReply(req, CVP_BAD_REQUEST, nullptr);
    return false;
}

// CVPCREATE and CVPSET: the value is cut to 128 characters, then decoded in place.
static bool TakeCvpValue(HttpRequest* req, CvpArgs* args) {
    if (!TakeCvpArgs(req, args)) return false;
    DecodeArgs(args->param, args->param);
    return true;
}

int HandleCvpCreate(HttpRequest* req) {
    CvpArgs args;
    if (TakeCvpValue(req, &args)) SendCvpReply(req, StoreCreate(args.name, args.param), nullptr);
    return 1;
}

int HandleCvpSet(HttpRequest* req) {
    CvpArgs args;
    if (!TakeCvpValue(req, &args)) return 1;
    int16_t code = StoreSet(args.name, args.param);
    // The requester has its reply first, and the stream watchers their messages right after it,
    // before anything else is served: a watcher's send, which wakes it, is no longer part of the
    // time the requester waits.
    SendCvpReply(req, code, nullptr);
    if (code == CVP_OK) SendChangesAtOnce(args.name);
    return 1;
}

int HandleCvpDelete(HttpRequest* req) {
    char name[PATH_BUFFER_SIZE];
    if (!TakeCvpName(req, name, sizeof name)) return 1;
    SendCvpReply(req, StoreDelete(name), nullptr);
    return 1;
}

int HandleCvpGet(HttpRequest* req) {
    char name[PATH_BUFFER_SIZE];
    if (!TakeCvpName(req, name, sizeof name)) return 1;
    char value[CVP_VALUE_MAX + 1];
    int16_t code = StoreGet(name, value, sizeof value);
    if (code != CVP_OK) {
        SendCvpReply(req, code, nullptr);
        return 1;
    }
    // Control and non-ASCII bytes travel as "%" and two hexadecimal digits.
    char escaped[3 * CVP_VALUE_MAX + 1];
    EncodeValue(value, escaped);
    SendCvpReply(req, CVP_OK, escaped);
    return 1;
}

int HandleCvpPing(HttpRequest* req) {
    const char* version = TargetAfterSkip(req);
    if (version == nullptr) {
        SendCvpReply(req, CVP_BAD_REQUEST, nullptr);
        return 1;
    }
    bool same = strncmp(version, CVP_VERSION, strlen(CVP_VERSION)) == 0;
    SendCvpReply(req, same ? CVP_OK : CVP_BAD_VERSION, CVP_VERSION);
    return 1;
}

int HandleCvpList(HttpRequest* req) {
    CvpArgs args;
    if (!TakeCvpArgs(req, &args)) return 1;
    // The index-th entry's name: the text before its first "=".
    const char* entry = StoreEntryAt(CvpDecimal(args.param));
    const char* equals = entry != nullptr ? strchr(entry, '=') : nullptr;
    if (equals == nullptr) {
        SendCvpReply(req, CVP_NOT_FOUND, nullptr);
        return 1;
    }
    char name[VAR_NAME_MAX + 1];
    size_t n = static_cast<size_t>(equals - entry);
    if (n >= sizeof name) n = sizeof name - 1;
    memcpy(name, entry, n);
    name[n] = '\0';
    SendCvpReply(req, CVP_OK, name);
    return 1;
}
