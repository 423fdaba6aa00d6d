// Server-side includes: sending a page's body and replacing its include tags on the way.
#include "server/http/includes.h"

#include <cstring>

#include "net/socket.h"
#include "platform/dos/dos_file.h"
#include "server/core/text.h"
#include "server/cvp/var_store.h"
#include "server/http/cgi_registry.h"
#include "server/http/responses.h"
#include "server/resident/task_kernel.h"

static const char TAG_OPENER[] = "<!--#";
constexpr int TAG_OPENER_LENGTH = sizeof TAG_OPENER - 1;
constexpr int ECHO_VALUE_SIZE = 128;   // a value of 127 characters or more is not shown
constexpr int INCLUDE_PATH_SIZE = DOS_PATH_MAX;

// Keywords after "<!--#", compared ignoring case; the argument follows each directly.
struct TagKeyword {
    const char* keyword;
    int kind;
};
static const TagKeyword TAG_KEYWORDS[] = {
    {"echo var=\"", TAG_ECHO},
    {"exec cgi=\"", TAG_EXEC},
    {"include file=\"", TAG_INCLUDE},
    {"svar=\"", TAG_SVAR},
};

// A tag's argument (for an unknown tag: its text after the "<"), copied out of the buffer before
// the replacement is built there.
static char TagText[SSI_CHUNK + 1];

int FindTagStart(const char* bytes, int n) {
    for (int i = 0; i < n; i++) {
        if (bytes[i] != '<') continue;
        // A complete opener, or a beginning of one cut off by the end of the bytes.
        int compare = n - i < TAG_OPENER_LENGTH ? n - i : TAG_OPENER_LENGTH;
        if (memcmp(bytes + i, TAG_OPENER, static_cast<size_t>(compare)) == 0) return i;
    }
    return n;
}

// Offset of the first c at or after from within the n bytes, or -1.
static int FindWithin(const char* bytes, int from, int n, char c) {
    for (int i = from; i < n; i++)
        if (bytes[i] == c) return i;
    return -1;
}

bool ParseTag(const char* bytes, int n, IncludeTag* tag) {
    // The kind by its keyword; no blank is allowed before it.
    tag->kind = TAG_OTHER;
    tag->argStart = 0;
    for (const TagKeyword& k : TAG_KEYWORDS) {
        int length = static_cast<int>(strlen(k.keyword));
        if (TAG_OPENER_LENGTH + length <= n &&
            TextStartsNoCase(bytes + TAG_OPENER_LENGTH, k.keyword, static_cast<size_t>(length))) {
            tag->kind = k.kind;
            tag->argStart = TAG_OPENER_LENGTH + length;
            break;
        }
    }
    // The argument ends at the next double quote, the tag after the next ">" from there.
    tag->argEnd = FindWithin(bytes, tag->argStart, n, '"');
    if (tag->argEnd < 0) return false;
    int close = FindWithin(bytes, tag->argEnd, n, '>');
    if (close < 0) return false;
    tag->tagEnd = close + 1;
    return true;
}

// echo: the variable's value as it stands.
static int EchoVariable(HttpRequest* req, const char* name) {
    char value[ECHO_VALUE_SIZE];
    if (StoreGet(name, value, sizeof value) == CVP_OK && strlen(value) < ECHO_VALUE_SIZE - 1)
        return FormatInBuffer(req, "%s", value);
    return FormatInBuffer(req, "<h3>CVP VAR %s NOT FOUND</h3>", name);
}

// exec: the query goes to the CGI handler, which may write to the page's connection during the
// call. The page neither waits for a later reply nor keeps its connection for one: the slot forgets
// the socket at once, so its reply is dropped and an unregister cannot close the page under us.
static int ExecCgi(HttpRequest* req, char* argument) {
    char* mark = strchr(argument, '?');
    if (mark == nullptr) return FormatInBuffer(req, "<h3>ERROR %s IS NOT A VALID CGI QUERY</h3>", argument);
    *mark = '\0';
    int result = CgiHandOff(req->socket, argument, mark + 1);
    if (result == CGI_HANDED_OFF) {
        CgiForgetSocket(req->socket);
        return 0;
    }
    if (result == CGI_BUSY) return FormatInBuffer(req, "<h3>CGI %s IS BUSY</h3>", argument);
    return FormatInBuffer(req, "<h3>CGI %s NOT FOUND</h3>", argument);
}

// include: a file beside the including one, sent unexpanded; nothing else goes out.
static int IncludeFile(HttpRequest* req, const char* path, const char* argument, int depth) {
    const char* slash = strrchr(path, '\\');
    int dirLength = slash == nullptr ? 0 : static_cast<int>(slash - path) + 1;
    if (dirLength + strlen(argument) >= INCLUDE_PATH_SIZE)
        return FormatInBuffer(req, "<h3>INCLUDED FILE %.*s%s NOT FOUND</h3>", dirLength, path, argument);
    char name[INCLUDE_PATH_SIZE];
    memcpy(name, path, static_cast<size_t>(dirLength));
    strcpy(name + dirLength, argument);
    int file = DosOpen(name, DOS_READ);
    if (file < 0) return FormatInBuffer(req, "<h3>INCLUDED FILE %s NOT FOUND</h3>", name);
    ProcessIncludes(req, file, name, 0, depth + 1);
    DosClose(file);
    return 0;
}

// Builds the replacement of the tag at the buffer's start in the buffer; the result is its length.
static int ReplaceTag(HttpRequest* req, const char* path, const IncludeTag& tag, int depth) {
    int from = tag.kind == TAG_OTHER ? 1 : tag.argStart;   // an unknown tag shows its text after "<"
    int length = tag.argEnd - from;
    memcpy(TagText, req->buffer + from, static_cast<size_t>(length));
    TagText[length] = '\0';
    switch (tag.kind) {
        case TAG_ECHO:
            return EchoVariable(req, TagText);
        case TAG_EXEC:
            return ExecCgi(req, TagText);
        case TAG_INCLUDE:
            return IncludeFile(req, path, TagText, depth);
        case TAG_SVAR:
            if (ServerVariable(TagText, req->buffer, IO_BUFFER_SIZE + 1) == 0)
                return static_cast<int>(strlen(req->buffer));
            return FormatInBuffer(req, "<h3>SVAR %s NOT FOUND</h3>", TagText);
        default:
            return FormatInBuffer(req, " %s [ *** UNKNOWN SSI TAG *** ]", TagText);
    }
}

// One step of parse mode over the n bytes read: the output's length, left at the buffer's start;
// position advances past what the output stands for.
static int ParsePiece(HttpRequest* req, const char* path, int n, int depth, uint32_t* position) {
    // Text before a tag, or before a possible beginning of one, goes out first.
    int k = FindTagStart(req->buffer, n);
    if (k > 0) {
        *position += static_cast<uint32_t>(k);
        return k;
    }
    // A complete tag is replaced.
    IncludeTag tag;
    if (n >= TAG_OPENER_LENGTH && ParseTag(req->buffer, n, &tag)) {
        *position += static_cast<uint32_t>(tag.tagEnd);
        return ReplaceTag(req, path, tag, depth);
    }
    // A tag not closed within the bytes read goes out as text: its opener now, the rest from the
    // next read on (where a later tag is still found). A file that ends inside a beginning of an
    // opener sends those bytes.
    int text = n < TAG_OPENER_LENGTH ? n : TAG_OPENER_LENGTH;
    *position += static_cast<uint32_t>(text);
    return text;
}

// Sends the output at the buffer's start on the connection, yielding after every send. False when
// the socket layer failed, which ends the body.
static bool SendPiece(HttpRequest* req, int length) {
    const char* p = req->buffer;
    while (length > 0) {
        int16_t sent = send(req->socket, p, static_cast<int16_t>(length), 0);
        TaskYield();
        if (sent < 0 && SockErrno == SOCK_EWOULDBLOCK) continue;
        if (sent < 0) return false;
        if (sent == 0) return true;   // the rest of this output is dropped
        req->bytesOut += static_cast<uint32_t>(sent);
        p += sent;
        length -= sent;
    }
    return true;
}

void ProcessIncludes(HttpRequest* req, int file, const char* path, int32_t length, int depth) {
    if (req->viaUdp) return;   // the body goes to connections only
    const bool parse = (length == -1);
    uint32_t position = 0;
    for (;;) {
        // 1. The next piece; nothing read, or a read error, ends the body.
        int32_t n = DosRead(file, req->buffer, SSI_CHUNK);
        if (n <= 0) return;
        req->buffer[n] = '\0';
        int output;
        if (!parse) {
            // 2. Copy mode: everything read.
            output = n;
            position += static_cast<uint32_t>(n);
        } else {
            // 3. Parse mode: text or one tag, then the file is read again from the position.
            output = ParsePiece(req, path, n, depth, &position);
            DosSeek(file, static_cast<int32_t>(position), DOS_SEEK_SET);
        }
        // 4. Out on the connection.
        if (!SendPiece(req, output)) return;
    }
}
