// Content types chosen by a file name's extension.
#include <cstring>

#include "net/ascii_text.h"
#include "server/http/responses.h"

// Extensions in the order they are tried, compared in lower case. The last five are there for
// today's browsers, which apply a stylesheet only when it comes as text/css and refuse scripts and
// icons sent as octet streams under a nosniff policy. Each extension fills a fixed field padded with
// NULs, so an entry is compared as one small block.
constexpr size_t EXTENSION_MAX = 5;   // a longer extension never matches
struct MimeType {
    char extension[EXTENSION_MAX + 1];
    const char* type;
};
static const MimeType MIME_TYPES[] = {
    {"html", "text/html"}, {"jpeg", "image/jpeg"}, {"htm", "text/html"},
    {"gif", "image/gif"},  {"jpg", "image/jpeg"},  {"txt", "text/plain"},
    {"bmp", "image/x-MS-bmp"}, {"pdf", "application/pdf"},
    {"css", "text/css"}, {"js", "text/javascript"}, {"png", "image/png"},
    {"svg", "image/svg+xml"}, {"ico", "image/x-icon"},
};
static const char DEFAULT_TYPE[] = "application/octet-stream";

const char* MimeTypeFor(const char* name) {
    // 1-2. The extension follows the last dot, read back from the end; a separator met first means
    //      no dot or one in a directory name: no extension.
    const char* end = name + strlen(name);
    const char* ext = end;
    while (ext > name && ext[-1] != '.' && ext[-1] != '\\') ext--;
    if (ext == name || ext[-1] != '.') return DEFAULT_TYPE;
    // 3. Too long to be one of ours.
    size_t n = static_cast<size_t>(end - ext);
    if (n > EXTENSION_MAX) return DEFAULT_TYPE;
    // 4. In lower case, padded as the table's fields are, the first equal extension of the table.
    char lower[EXTENSION_MAX + 1] = {};
    for (size_t i = 0; i < n; i++) {
        lower[i] = AsciiLower(ext[i]);
    }
    for (const MimeType& m : MIME_TYPES)
        if (memcmp(lower, m.extension, sizeof lower) == 0) return m.type;
    return DEFAULT_TYPE;
}
