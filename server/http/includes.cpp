// Server-side includes: sending a page's body and replacing its include tags on the way.
#include "server/http/includes.h"

#include <cstring>

#include "net/ascii_text.h"
#include "net/socket.h"
#include "platform/dos/dos_file.h"
#include "server/core/server_counters.h"
#include "server/core/text.h"
#include "server/vars/bounded_text.h"
#include "server/vars/var_store.h"
#include "server/http/cgi_registry.h"
#include "server/http/responses.h"
#include "server/tasks/task_kernel.h"

// A resident server sends a file unchanged this many bytes at a time, with a yield between
// spans, so that its slice ends within a span's worth of sending.
constexpr int32_t FILE_SPAN = 16384;

static const char TAG_OPENER[] = "<!--#";
constexpr int TAG_OPENER_LENGTH = sizeof TAG_OPENER - 1;
constexpr int ECHO_VALUE_SIZE = 128;   // a value of 127 characters or more is not shown
constexpr int ENTITY_LONGEST = 6;      // "&quot;": the longest text a value's byte becomes
static const char ENTITY_ENCODING[] = "encoding=\"entity\"";
constexpr int INCLUDE_PATH_SIZE = DOS_PATH_MAX;

// Keywords after "<!--#", in lower case and compared ignoring case (most are passed over by their
// first letter); the argument follows each directly.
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

// Beside the page's bytes in the buffer: the replacement of an echo, svar or unknown tag, built
// while the page's bytes after the tag stay in the buffer; the argument of an exec or include tag,
// copied out before that tag's own output fills the buffer.
static char TagText[SSI_CHUNK + 1];
static_assert(SSI_CHUNK == IO_BUFFER_SIZE, "a replacement is cut where the buffer would cut it");

// The page being expanded: its bytes not yet sent (as text or replaced) are the `held` bytes of
// the buffer from offset `start`; `position` is the file position of the first of them. What a
// step sends is passed over rather than moved away, so the bytes held move to the buffer's start
// only when the file is read on behind them.
struct PageWindow {
    int file;
    uint32_t position;
    int start;
    int held;
    bool ended;   // a read came back short: nothing of the page lies beyond the bytes held
};

int FindTagStart(const char* bytes, int n) {
    // The "!" of an opener is looked for rather than its "<", which a page's markup is full of:
    // each "!" found is checked for the "<" before it and the rest of the opener after it.
    const char* end = bytes + n;
    for (const char* p = bytes + 1; p < end; p++) {
        p = static_cast<const char*>(memchr(p, '!', static_cast<size_t>(end - p)));
        if (p == nullptr) break;
        if (p[-1] != '<') continue;
        // A complete opener, or a beginning of one cut off by the end of the bytes.
        const char* start = p - 1;
        int left = static_cast<int>(end - start);
        bool opener = left >= TAG_OPENER_LENGTH ? memcmp(start, TAG_OPENER, TAG_OPENER_LENGTH) == 0
                                                : memcmp(start, TAG_OPENER, static_cast<size_t>(left)) == 0;
        if (opener) return static_cast<int>(start - bytes);
    }
    // A beginning of an opener that is no more than its "<".
    return n > 0 && bytes[n - 1] == '<' ? n - 1 : n;
}

// Offset of the first c at or after from within the n bytes, or -1.
static int FindWithin(const char* bytes, int from, int n, char c) {
    if (from >= n) return -1;
    const void* at = memchr(bytes + from, c, static_cast<size_t>(n - from));
    return at == nullptr ? -1 : static_cast<int>(static_cast<const char*>(at) - bytes);
}

bool ParseTag(const char* bytes, int n, IncludeTag* tag) {
    // The kind by its keyword; no blank is allowed before it.
    tag->kind = TAG_OTHER;
    tag->argStart = 0;
    tag->entity = false;
    const char* word = bytes + TAG_OPENER_LENGTH;
    for (const TagKeyword& k : TAG_KEYWORDS) {
        int length = static_cast<int>(strlen(k.keyword));
        if (TAG_OPENER_LENGTH + length > n) continue;
        // Nearly always written in lower case, which one comparison answers.
        if (memcmp(word, k.keyword, static_cast<size_t>(length)) == 0 ||
            (AsciiLower(word[0]) == k.keyword[0] && TextStartsNoCase(word, k.keyword, static_cast<size_t>(length)))) {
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
    // The text after the closing quote is ignored but for an echo's encoding, ignoring case.
    if (tag->kind == TAG_ECHO) {
        int length = static_cast<int>(sizeof ENTITY_ENCODING - 1);
        for (int at = tag->argEnd + 1; at + length <= close && !tag->entity; at++)
            tag->entity = AsciiLower(bytes[at]) == ENTITY_ENCODING[0] &&
                          TextStartsNoCase(bytes + at, ENTITY_ENCODING, static_cast<size_t>(length));
    }
    return true;
}

// The three texts one after the other in TagText, cut at SSI_CHUNK bytes as the buffer would cut
// them; the result is the length.
static int JoinTagText(const char* before, const char* text, const char* after) {
    BoundedText out = StartText(TagText, sizeof TagText);
    out.Append(before);
    out.Append(text);
    out.Append(after);
    return static_cast<int>(out.length);
}

// A shown value (at most ECHO_VALUE_SIZE - 2 bytes) with every byte turned to an entity fits the
// replacement, so an escaped value is never cut.
static_assert((ECHO_VALUE_SIZE - 2) * ENTITY_LONGEST <= SSI_CHUNK, "an escaped value fits TagText");

// The value in TagText with & < > " ' written as entities, so that a value anyone may set
// through the GET door cannot put markup into a page; the result is its length.
static int EscapeEntities(const char* value) {
    int n = 0;
    for (const char* v = value; *v != '\0'; v++) {
        const char* entity = *v == '&' ? "&amp;" : *v == '<' ? "&lt;" : *v == '>' ? "&gt;"
                           : *v == '"' ? "&quot;" : *v == '\'' ? "&#39;" : nullptr;
        if (entity == nullptr) {
            TagText[n++] = *v;
            continue;
        }
        size_t length = strlen(entity);
        memcpy(TagText + n, entity, length);
        n += static_cast<int>(length);
    }
    TagText[n] = '\0';
    return n;
}

// echo: the variable's value as it stands, or escaped. The store gives only a value shorter than
// ECHO_VALUE_SIZE - 1 characters; one as it stands goes straight to TagText.
static int EchoVariable(const char* name, bool entity) {
    char value[ECHO_VALUE_SIZE];
    if (entity && StoreGet(name, value, ECHO_VALUE_SIZE) == CVP_OK) return EscapeEntities(value);
    if (!entity && StoreGet(name, TagText, ECHO_VALUE_SIZE) == CVP_OK)
        return static_cast<int>(strlen(TagText));
    return JoinTagText("<h3>CVP VAR ", name, " NOT FOUND</h3>");
}

// The replacement of an echo, svar or unknown tag, in TagText; the result is its length. The tag's
// bytes are its own to change: the argument is cut at its closing quote in place.
static int BuildValue(char* tagBytes, const IncludeTag& tag) {
    tagBytes[tag.argEnd] = '\0';
    const char* argument = tagBytes + tag.argStart;
    switch (tag.kind) {
        case TAG_ECHO:
            return EchoVariable(argument, tag.entity);
        case TAG_SVAR:
            if (ServerVariable(argument, TagText, sizeof TagText) == 0) return static_cast<int>(strlen(TagText));
            return JoinTagText("<h3>SVAR ", argument, " NOT FOUND</h3>");
        default:   // an unknown tag shows its text after the "<"
            return JoinTagText(" ", tagBytes + 1, " [ *** UNKNOWN SSI TAG *** ]");
    }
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

// Sends the bytes on the connection, yielding after every send. False when the socket layer
// failed, which ends the body.
static bool SendPiece(HttpRequest* req, const char* p, int length) {
    while (length > 0) {
        int16_t sent = send(req->socket, p, static_cast<int16_t>(length), 0);
        TaskYield();
        if (sent < 0 && SockErrno == SOCK_EWOULDBLOCK) continue;
        if (sent < 0) return false;
        if (sent == 0) return true;   // the rest of this output is dropped
        req->bytesOut += static_cast<uint32_t>(sent);
        CountBytesSent(static_cast<uint32_t>(sent));
        p += sent;
        length -= sent;
    }
    return true;
}

// Reads the page on behind the bytes held, up to a full window. False on a read error, which
// ends the body. A read of a file comes back short only at its end.
static bool TopUp(HttpRequest* req, PageWindow* page) {
    if (page->start > 0) {
        memmove(req->buffer, req->buffer + page->start, static_cast<size_t>(page->held));
        page->start = 0;
    }
    int want = SSI_CHUNK - page->held;
    int32_t n = DosRead(page->file, req->buffer + page->held, static_cast<uint16_t>(want));
    if (n < 0) return false;
    if (n < want) page->ended = true;
    page->held += static_cast<int>(n);
    return true;
}

// The first n bytes held are done with.
static void Consume(PageWindow* page, int n) {
    page->start += n;
    page->held -= n;
    page->position += static_cast<uint32_t>(n);
}

// Text: the first n bytes held, in one send.
static bool SendText(HttpRequest* req, PageWindow* page, int n) {
    bool ok = SendPiece(req, req->buffer + page->start, n);
    Consume(page, n);
    return ok;
}

// An echo, svar or unknown tag at offset `text` of the bytes held, after that much text. The text
// and the replacement go out in one send when both fit in a window beside the page's bytes held
// after the tag; otherwise one after the other. The replacement takes the tag's place; one longer
// than its tag needs room, which the text makes by moving down over bytes already sent, or else
// the text moves to the buffer's start and the bytes after the tag move up behind the replacement.
static bool SendTextAndValue(HttpRequest* req, PageWindow* page, int text, const IncludeTag& tag) {
    char* buffer = req->buffer;
    int length = BuildValue(buffer + page->start + text, tag);
    int tagEnd = text + tag.tagEnd;
    int rest = page->held - tagEnd;
    int restAt = text + length > tagEnd ? text + length : tagEnd;
    bool ok;
    if (restAt + rest <= SSI_CHUNK) {
        int shift = restAt - tagEnd;
        if (shift > 0 && page->start >= shift) {
            memmove(buffer + page->start - shift, buffer + page->start, static_cast<size_t>(text));
            page->start -= shift;
        } else if (shift > 0) {
            memmove(buffer + restAt, buffer + page->start + tagEnd, static_cast<size_t>(rest));
            memmove(buffer, buffer + page->start, static_cast<size_t>(text));
            page->start = 0;
        }
        char* window = buffer + page->start;
        memcpy(window + text, TagText, static_cast<size_t>(length));
        ok = SendPiece(req, window, text + length);
    } else {
        restAt = tagEnd;
        ok = SendPiece(req, buffer + page->start, text) && SendPiece(req, TagText, length);
    }
    page->start += restAt;
    page->held = rest;
    page->position += static_cast<uint32_t>(tagEnd);
    return ok;
}

// An exec or include tag at offset `text`, after that much text. The tag runs code that may use
// the buffer (a CGI handler; the included file passes through it), so the text goes out first,
// the tag's output is built in the buffer, and the page is read again from the tag's end.
static bool SendTextAndRun(HttpRequest* req, PageWindow* page, int text, const IncludeTag& tag,
                           const char* path, int depth) {
    const char* window = req->buffer + page->start;
    if (!SendPiece(req, window, text)) return false;
    int length = tag.argEnd - tag.argStart;
    memcpy(TagText, window + text + tag.argStart, static_cast<size_t>(length));
    TagText[length] = '\0';
    int output = tag.kind == TAG_EXEC ? ExecCgi(req, TagText) : IncludeFile(req, path, TagText, depth);
    page->position += static_cast<uint32_t>(text + tag.tagEnd);
    page->start = 0;
    page->held = 0;
    page->ended = false;
    DosSeek(page->file, static_cast<int32_t>(page->position), DOS_SEEK_SET);
    return SendPiece(req, req->buffer, output);
}

// Parse mode: the page as text with its tags replaced, step by step until it ends.
static void ExpandPage(HttpRequest* req, int file, const char* path, int depth) {
    PageWindow page = {file, 0, 0, 0, false};
    for (;;) {
        // 1. The next tag, or a possible beginning of one, in a window of the page that lets the
        // step be decided: a tag closed within the bytes held, or SSI_CHUNK bytes, or the page's
        // end. Nothing held at the end: the body is complete.
        int k;
        IncludeTag tag = {};
        bool closed;
        for (;;) {
            const char* window = req->buffer + page.start;
            k = FindTagStart(window, page.held);
            closed = page.held - k >= TAG_OPENER_LENGTH && ParseTag(window + k, page.held - k, &tag);
            if (closed || page.ended || page.held == SSI_CHUNK) break;
            if (!TopUp(req, &page)) return;
        }
        if (page.held == 0) return;
        bool ok;
        if (closed && (tag.kind == TAG_EXEC || tag.kind == TAG_INCLUDE)) {
            // 2. A tag that runs other code: the text before it, then the tag's output.
            ok = SendTextAndRun(req, &page, k, tag, path, depth);
        } else if (closed) {
            // 3. A tag replaced by a text: with the text before it.
            ok = SendTextAndValue(req, &page, k, tag);
        } else if (k > 0) {
            // 4. Text: all that is held when it holds no tag, else the bytes before a tag not
            // closed within the window or before a possible beginning of one, which is looked at
            // again from its own start.
            ok = SendText(req, &page, k);
        } else {
            // 5. A tag not closed within its window goes out as text: its opener now, the rest
            // from the next step on (where a later tag is still found). A page that ends inside a
            // beginning of an opener sends those bytes.
            ok = SendText(req, &page, page.held < TAG_OPENER_LENGTH ? page.held : TAG_OPENER_LENGTH);
        }
        // 6. A failed send ends the body.
        if (!ok) return;
    }
}

// Copy mode: the file unchanged, to its announced length (to its end when the length is not
// known, as for an included file). A file of at most one piece, or the first piece of one whose
// length is not known, goes through the buffer like a page's text, so that it leaves with the
// bytes around it; the rest goes from the file to the connection: with tasks running, in spans of
// FILE_SPAN bytes with a yield after each; in the foreground, where a yield has nothing to run,
// in one span.
static void CopyFile(HttpRequest* req, int file, int32_t length) {
    int32_t left = length > 0 ? length : INT32_MAX;
    if (length <= SSI_CHUNK) {
        int want = left < SSI_CHUNK ? static_cast<int>(left) : SSI_CHUNK;
        int32_t n = DosRead(file, req->buffer, static_cast<uint16_t>(want));
        if (n <= 0) return;
        if (!SendPiece(req, req->buffer, static_cast<int>(n))) return;
        if (n < want) return;   // a short read: that was the file's end
        left -= n;
    }
    int32_t longest = CurrentTask != nullptr ? FILE_SPAN : INT32_MAX;
    while (left > 0) {
        int32_t span = left < longest ? left : longest;
        int32_t sent = sendfile(req->socket, file, span, 0);
        TaskYield();
        if (sent < 0 && SockErrno == SOCK_EWOULDBLOCK) continue;
        if (sent <= 0) return;   // the file's end, or the connection failed
        req->bytesOut += static_cast<uint32_t>(sent);
        CountBytesSent(static_cast<uint32_t>(sent));
        if (sent < span) return;   // the file ended early
        left -= sent;
    }
}

void ProcessIncludes(HttpRequest* req, int file, const char* path, int32_t length, int depth) {
    if (req->viaUdp) return;   // the body goes to connections only
    if (length == -1)
        ExpandPage(req, file, path, depth);
    else
        CopyFile(req, file, length);
}
