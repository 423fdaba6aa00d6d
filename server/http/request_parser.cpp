// The request-line parser and the header reader.
#include <cstddef>
#include <cstring>

#include "net/ascii_text.h"
#include "server/core/text.h"
#include "server/http/request.h"

// The method words in the order they are tried; each is compared over its own length, case
// significant, so "GETX" is a GET whose separator is the X.
struct MethodWord {
    const char* word;
    uint8_t length;
    uint16_t method;
};
static const MethodWord METHOD_WORDS[] = {
    {"GET", 3, METHOD_GET},             {"HEAD", 4, METHOD_HEAD},         {"POST", 4, METHOD_POST},
    {"CVPGET", 6, METHOD_CVPGET},       {"CVPSET", 6, METHOD_CVPSET},     {"CVPCREATE", 9, METHOD_CVPCREATE},
    {"CVPDELETE", 9, METHOD_CVPDELETE}, {"CVPPING", 7, METHOD_CVPPING},   {"CVPLIST", 7, METHOD_CVPLIST},
    {"CVPWATCH", 8, METHOD_CVPWATCH},   {"CVPACK", 6, METHOD_CVPACK},     {"CVPEND", 6, METHOD_CVPEND},
    {"SUBCH", 5, METHOD_SUBCH},
};

// A browser reaches the CVP methods through a GET whose request line begins with the door;
// the method word follows it. Nowhere else does the door count: a name or value that holds
// "ZZCVPOP" (a variable AZZCVPOP, a header, a POST's body) is only text.
static const char CVP_DOOR[] = "GET /ZZCVPOP?op=";
constexpr size_t CVP_DOOR_PREFIX = sizeof CVP_DOOR - 1;   // 16
constexpr size_t VERSION_SUFFIX = 9;     // strlen(" HTTP/1.0")

bool ParseRequestLine(char* text, HttpRequest* req) {
    // 1. No path until the line is understood.
    req->path = nullptr;
    // 2. The CVP door: the method word follows "GET /ZZCVPOP?op=".
    const char* firstCr = strchr(text, '\r');
    char* p = text;
    if (text[0] == 'G' && strncmp(text, CVP_DOOR, CVP_DOOR_PREFIX) == 0) p += CVP_DOOR_PREFIX;
    // 3. The method word and one separator character, whatever it is.
    for (const MethodWord& m : METHOD_WORDS) {
        if (p[0] != m.word[0]) continue;   // most words are passed over by their first letter
        if (strncmp(p, m.word, m.length) == 0) {
            req->method = m.method;
            p += m.length;   // letters, none of them the text's end
            if (*p != '\0') p++;
            break;
        }
    }
    // 4. Spaces before the path.
    while (*p == ' ') p++;
    // 5. The line must end in a CR within the received text: the text's first, unless the words
    //    skipped passed it.
    const char* cr = (firstCr == nullptr || p <= firstCr) ? firstCr : strchr(p, '\r');
    if (cr == nullptr) return false;
    // 6. The path is the line without its version suffix, counted in 16 bits: a line too short for
    //    a suffix wraps round and takes the longest path, running over the line end.
    uint16_t length = static_cast<uint16_t>(static_cast<size_t>(cr - p) - VERSION_SUFFIX);
    if (length > PATH_BUFFER_SIZE - 1) length = PATH_BUFFER_SIZE - 1;
    size_t i = strnlen(p, length);
    memcpy(PathBuffer, p, i);
    PathBuffer[i] = '\0';
    req->path = PathBuffer;
    return true;
}

bool CameThroughCvpDoor(const char* text) { return strncmp(text, CVP_DOOR, CVP_DOOR_PREFIX) == 0; }

// Header words, compared ignoring case over their own length.
static const char AUTH_HEADER[] = "Authorization: Basic";                            // 20
static const char LENGTH_HEADER[] = "Content-Length:";                               // 15
static const char BOUNDARY_HEADER[] = "Content-type: multipart/form-data; boundary=";  // 44
static const char FETCH_SITE_HEADER[] = "Sec-Fetch-Site:";                            // 15
static const char ORIGIN_HEADER[] = "Origin:";                                        // 7
static const char HOST_HEADER[] = "Host:";                                            // 5
constexpr int HOST_TEXT_SIZE = 64;   // a host name with its port; longer ones are cut
constexpr int HEADER_LINE_SIZE = 128;

// The header's value without the spaces around it, cut to fit.
static void HeaderValue(const char* value, char* out, size_t size) {
    while (*value == ' ') value++;
    size_t n = strlen(value);
    if (n >= size) n = size - 1;
    while (n > 0 && value[n - 1] == ' ') n--;
    memcpy(out, value, n);
    out[n] = '\0';
}

// A browser's word for who made the request: another site's page ("cross-site", "same-site": the
// same host on another port is the same site) as against the server's own pages ("same-origin")
// or the user ("none": a typed address, a bookmark). Clients that are no browser send nothing.
static bool FromOtherSite(const char* value) {
    char word[16];
    HeaderValue(value, word, sizeof word);
    return TextEqualNoCase(word, "cross-site") || TextEqualNoCase(word, "same-site");
}

// The page that made a request, as the Origin header names it ("http://host:port", or "null" for a
// page without one), is another site's unless it names the host the request was sent to. Browsers
// send it with every form they post, over plain HTTP too, where they send no Sec-Fetch-Site.
static bool OriginElsewhere(const char* origin, const char* host) {
    if (origin[0] == '\0') return false;
    const char* rest = origin;
    if (TextStartsNoCase(rest, "http://", 7)) rest += 7;
    else if (TextStartsNoCase(rest, "https://", 8)) rest += 8;
    else return true;
    return host[0] == '\0' || !TextEqualNoCase(rest, host);
}

// The decimal number after leading spaces; digits only, held below 2^31.
static int32_t HeaderNumber(const char* text) {
    while (*text == ' ') text++;
    return static_cast<int32_t>(AsciiLeadingNumber(text, INT32_MAX));
}

// The line starts with the header word, ignoring case. Most lines are passed over by their first
// letter, so the full comparison runs only for a line that may be the header.
template <size_t N>
static bool IsHeader(const char* line, const char (&word)[N]) {
    return AsciiLower(line[0]) == AsciiLower(word[0]) && TextStartsNoCase(line, word, N - 1);
}

bool ReadHeaders(HttpRequest* req) {
    // 1. Nothing known yet.
    req->auth[0] = '\0';
    req->boundary[0] = '\0';
    req->contentLength = -1;
    req->fromOtherSite = 0;
    char origin[HOST_TEXT_SIZE + 8];
    char host[HOST_TEXT_SIZE];
    char line[HEADER_LINE_SIZE];
    origin[0] = '\0';
    host[0] = '\0';
    for (;;) {
        // 2. One line, cut to 127 characters; an empty one ends the headers. Right after the
        //    request line was parsed, the first line read is the request line itself. Whatever
        //    follows the headers (a body) is no longer bound by the head deadline.
        //    A line end split across receives is one line end, not one and an empty line; the
        //    partner of the empty line's own end is left to the body's reader.
        if (req->lineEndOwed != 0 && !TakeOwedLineEnd(req, IO_BUFFER_SIZE)) return false;
        if (ReadLine(req, line, sizeof line) == 2) return false;
        if (line[0] == '\0') {
            EndHeadDeadline(req);
            if (OriginElsewhere(origin, host)) req->fromOtherSite = 1;
            return true;
        }
        // 3. The headers the server uses; the rest is ignored.
        if (IsHeader(line, AUTH_HEADER)) {
            // One separator after "Basic" is skipped; the token is kept exactly as sent.
            const size_t tokenAt = sizeof AUTH_HEADER;
            CopyText(req->auth, line[tokenAt - 1] != '\0' ? line + tokenAt : "", sizeof req->auth);
        } else if (IsHeader(line, LENGTH_HEADER)) {
            req->contentLength = HeaderNumber(line + sizeof LENGTH_HEADER - 1);
        } else if (IsHeader(line, BOUNDARY_HEADER)) {
            CopyText(req->boundary, line + sizeof BOUNDARY_HEADER - 1, sizeof req->boundary);
        } else if (IsHeader(line, FETCH_SITE_HEADER)) {
            if (FromOtherSite(line + sizeof FETCH_SITE_HEADER - 1)) req->fromOtherSite = 1;
        } else if (IsHeader(line, ORIGIN_HEADER)) {
            HeaderValue(line + sizeof ORIGIN_HEADER - 1, origin, sizeof origin);
        } else if (IsHeader(line, HOST_HEADER)) {
            HeaderValue(line + sizeof HOST_HEADER - 1, host, sizeof host);
        }
    }
}
