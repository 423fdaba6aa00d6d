// The page the Remote Control Centre writes: its own send context and buffer, formatted pieces,
// forms, message lines and pages copied from the web root.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "net/socket.h"
#include "server/core/settings.h"
#include "server/http/cgi_registry.h"
#include "server/http/request.h"
#include "server/http/responses.h"
#include "server/rcc/rcc.h"
#include "server/rcc/rcc_internal.h"

namespace {

constexpr int PIECE_ESTIMATE = 64;     // what a piece may add to its format's length
constexpr int TEMPLATE_PIECE = 127;    // template bytes read at a time

// One page at a time: the send context the page goes out with (the connection the Centre was
// handed), its buffer (and the spare byte a formatter's NUL needs), and the flag that stops output
// once the connection is broken.
struct RccPageState {
    SendContext out;
    char buffer[RCC_PAGE_SIZE + 1];
    bool failed;
};
RccPageState g_page;

const char PAGE_START[] =
    "<html><head><title>Ozni Remote Control Centre</title></head>\n<body bgcolor=#FFFFFF>\n";
// The same page in the site's style (site_style): the site's stylesheet, a viewport for a phone,
// the site's navigation, and the Centre's own pages: files, date and time, restart.
const char STYLED_PAGE_START[] =
    "<HTML>\n<HEAD><TITLE>Remote Control Centre</TITLE>\n"
    "<META NAME=\"viewport\" CONTENT=\"width=device-width, initial-scale=1\">\n"
    "<LINK REL=\"stylesheet\" HREF=\"/site.css\"><LINK REL=\"icon\" HREF=\"/favicon.ico\">\n"
    "</HEAD>\n<BODY CLASS=\"rcc\">\n"
    "<NAV><A HREF=\"/\">Home</A><A HREF=\"/lift.htm\">Lift</A><A HREF=\"/vars.htm\">Variables</A>"
    "<A HREF=\"/demos.htm\">Demonstrations</A>"
    "<A HREF=\"/cgi-bin/rcc?ACTION=dir&amp;PATH=C:\\\">Remote Control Centre</A></NAV>\n"
    "<H1>Remote Control Centre</H1>\n"
    "<P CLASS=\"tools\"><A HREF=\"/cgi-bin/rcc?ACTION=dir&amp;PATH=C:\\\">Files</A>"
    "<A HREF=\"/cgi-bin/rcc?ACTION=settings&amp;PATH=C:\\\">Date and time</A>"
    "<A HREF=\"/cgi-bin/rcc?ACTION=boot&amp;PATH=C:\\&amp;PATH2=ask\">Restart</A></P>\n";

// Sends what waits: true when the buffer is empty again. A broken connection stops the page.
bool FlushPage() {
    if (g_page.out.length == 0) return true;
    if (!SendBuffer(&g_page.out)) {
        if (SockErrno == SOCK_EPIPE) g_page.failed = true;
        return false;
    }
    g_page.out.length = 0;
    return true;
}

}  // namespace

int RccErrno;

void RccNoteFailure() { RccErrno = DosLastError(); }

const char* RccErrorText(int code) {
    switch (code) {
        case DOS_ERR_INVALID_FUNCTION: return "Invalid function";
        case DOS_ERR_FILE_NOT_FOUND: return "File not found";
        case DOS_ERR_PATH_NOT_FOUND: return "Path not found";
        case DOS_ERR_TOO_MANY_OPEN: return "Too many open files";
        case DOS_ERR_ACCESS_DENIED: return "Access denied";
        case DOS_ERR_INVALID_HANDLE: return "Invalid handle";
        case DOS_ERR_INVALID_DRIVE: return "Invalid drive";
        case DOS_ERR_NOT_SAME_DEVICE: return "Not same device";
        case DOS_ERR_NO_MORE_FILES: return "No more files";
        case DOS_ERR_FILE_EXISTS: return "File exists";
        default: return "Error";
    }
}

void RccPrintf(const char* format, ...) {
    if (g_page.failed) return;
    // A piece that may not fit behind the waiting bytes waits until they are sent.
    if (strlen(format) + g_page.out.length + PIECE_ESTIMATE > RCC_PAGE_SIZE && !FlushPage()) return;
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int room = RCC_PAGE_SIZE - g_page.out.length;
    int n = vsnprintf(g_page.buffer + g_page.out.length, static_cast<size_t>(room) + 1, format, args);
    // Longer than the estimate: formatted again into the emptied buffer, and cut only when it is
    // longer than the whole buffer.
    if (n > room && g_page.out.length > 0) {
        if (FlushPage()) {
            room = RCC_PAGE_SIZE;
            n = vsnprintf(g_page.buffer, static_cast<size_t>(room) + 1, format, again);
        } else {
            n = 0;
        }
    }
    va_end(again);
    va_end(args);
    if (n < 0) n = 0;
    if (n > room) n = room;
    g_page.out.length = static_cast<uint16_t>(g_page.out.length + n);
}

void RccPrintText(int text, const char* arg) {
    static char piece[RCC_PAGE_SIZE + 1];
    const char* from = (text >= 0 && text < LOCAL_STRINGS_COUNT && LocalStrings[text]) ? LocalStrings[text] : "";
    arg = arg != nullptr ? RccHtml(arg, 1) : "";   // paths and queries come from outside
    int n = 0;
    auto put = [&](char c) {
        if (n < RCC_PAGE_SIZE) piece[n++] = c;
    };
    for (const char* p = from; *p != '\0'; p++) {
        if (p[0] == '%' && p[1] == 's') {
            for (const char* a = arg; *a != '\0'; a++) put(*a);
            p++;
        } else if (p[0] == '%' && p[1] == '%') {
            put('%');
            p++;
        } else {
            put(*p);
        }
    }
    piece[n] = '\0';
    RccPrintf("%s", piece);
}

void RccPageForget() { g_page.out.bytesOut = 0; }

uint32_t RccPageBytesSent() { return g_page.out.bytesOut; }

void RccPageBegin() {
    g_page.out = SendContext{};
    g_page.failed = false;
    g_page.out.buffer = g_page.buffer;
    g_page.out.socket = CgiSocket(RCC_NAME);
    // The header goes out alone; the page follows in buffer-sized pieces.
    if (!SendOkHeader(&g_page.out, "text/html", 0) && SockErrno == SOCK_EPIPE) g_page.failed = true;
    g_page.out.length = 0;
    RccPrintf("%s", RccStyled() ? STYLED_PAGE_START : PAGE_START);
}

void RccPageEnd() {
    char notice[96];
    snprintf(notice, sizeof notice, "%s %s Remote Control Centre", PRODUCT_TITLE, PRODUCT_VERSION);
    if (RccStyled()) RccPrintf("<P CLASS=\"muted\">%s</P>\n", notice);
    else RccPrintf("<font size=\"2\">%s</font>\n", notice);
    RccPrintf("</BODY>\n</HTML>\n");
    if (!g_page.failed) FlushPage();
    CgiFinish(RCC_NAME);   // told also when the connection broke: nothing more will come
}

void RccTextPage(int text, const char* arg) {
    RccPageBegin();
    RccPrintText(text, arg);
    RccPageEnd();
}

void RccForm(int kind, int action, const char* path, const char* extra, int label) {
    if (kind == RCC_FORM_POST)
        RccPrintf("<FORM ENCTYPE=\"multipart/form-data\" ACTION=/cgi-bin/rcc METHOD=POST>\n");
    else
        RccPrintf("<FORM ACTION=/cgi-bin/rcc method=GET>\n");
    RccPrintf("    <INPUT TYPE=\"hidden\" name=\"action\" value=\"%s\">\n", RccAction[action]);
    RccPrintf("    <INPUT TYPE=\"hidden\" name=\"path\" value=\"%s\">\n", RccHtml(path));
    if (extra != nullptr) RccPrintf("%s", extra);
    RccPrintf("    <INPUT TYPE=\"submit\" value=\"");
    RccPrintText(label);
    RccPrintf("\">\n</FORM>\n");
}

void RccMessagePage(int text, char* path, bool goUp) {
    const char* end = RccStyled() ? "</P>" : "</font>";
    RccPrintf(RccStyled() ? "<P CLASS=\"message\">" : "<font face=Arial size=+1>");
    RccPrintText(text, path);
    if (RccErrno != 0) RccPrintf(" - %s%s\n", RccErrorText(RccErrno), end);
    else RccPrintf("%s\n", end);
    if (goUp) ParentDir(path);
    RccForm(RCC_FORM_GET, RCC_DIR, path, nullptr, TEXT_BACK_BUTTON);
}

bool RccStyled() { return Settings.siteStyle; }

void RccItemHeading(const char* path) {
    if (RccStyled()) RccPrintf("<H2>%s</H2>\n", RccHtml(path));
    else RccPrintf("<font face=Arial size=+1>%s</font><P>", RccHtml(path));
}

void RccDone(const char* what, const char* path, const char* path2) {
    if (!RccStyled()) return;
    RccPrintf("<P CLASS=\"done\">%s %s", what, RccHtml(path));
    if (path2 != nullptr) RccPrintf(" to %s", RccHtml(path2));
    RccPrintf(".</P>\n");
}

void RccListedCase(char* full) {
    if (!RccStyled()) return;
    // Each name after the drive as a search of its directory finds it: the same name, in the case
    // the listing shows it in.
    for (size_t start = 3; start < strlen(full);) {
        char* end = strchr(full + start, '\\');
        size_t length = end != nullptr ? static_cast<size_t>(end - full) - start : strlen(full + start);
        char saved = full[start + length];
        full[start + length] = '\0';
        DosFindData entry;
        if (strchr(full + start, '*') == nullptr && strchr(full + start, '?') == nullptr &&
            DosFindFirst(full, DOS_ATTR_DIRECTORY, &entry)) {
            DosFindClose(&entry);
            if (strlen(entry.name) == length) memcpy(full + start, entry.name, length);
        }
        full[start + length] = saved;
        start += length + 1;
    }
}

bool RccFullPath(const char* path, char* full) {
    if (CanonicalPath(path, full)) {
        RccListedCase(full);
        return true;
    }
    RccNoteFailure();
    char shown[DOS_PATH_MAX];
    RccCopy(shown, sizeof shown, path);
    RccMessagePage(TEXT_NO_SUCH_ITEM, shown, true);
    return false;
}

int RccSendTemplate(const char* name) {
    char file[DOS_PATH_MAX];
    if (!RccJoin(file, sizeof file, WebRoot, name)) return -1;
    int handle = DosOpen(file, DOS_READ);
    if (handle < 0) return -1;
    char piece[TEMPLATE_PIECE + 1];
    for (;;) {
        int32_t n = DosRead(handle, piece, TEMPLATE_PIECE);
        if (n <= 0) break;
        piece[n] = '\0';   // a NUL in the file ends its piece sooner
        RccPrintf("%s", piece);
    }
    DosClose(handle);
    return 0;
}

namespace {

constexpr int ESCAPED_SIZE = 6 * 256 + 1;   // a host name of 255 bytes, each as "&quot;"

// The escaped copies, two of each kind at a time (a listing line names a path and a name).
struct RccEscapes {
    char html[2][ESCAPED_SIZE];
    char url[2][ESCAPED_SIZE];
};
RccEscapes g_escapes;

}  // namespace

const char* RccHtml(const char* text, int slot) {
    char* out = g_escapes.html[slot & 1];
    int n = 0;
    for (const char* c = text; *c != '\0'; c++) {
        const char* entity = *c == '&' ? "&amp;" : *c == '<' ? "&lt;" : *c == '>' ? "&gt;" : *c == '"' ? "&quot;" : nullptr;
        int need = entity != nullptr ? static_cast<int>(strlen(entity)) : 1;
        if (n + need >= ESCAPED_SIZE) break;   // cut, never overrun
        if (entity != nullptr) memcpy(out + n, entity, static_cast<size_t>(need));
        else out[n] = *c;
        n += need;
    }
    out[n] = '\0';
    return out;
}

const char* RccUrl(const char* text, int slot) {
    static const char HEX[] = "0123456789ABCDEF";
    char* out = g_escapes.url[slot & 1];
    int n = 0;
    for (const char* c = text; *c != '\0'; c++) {
        unsigned char b = static_cast<unsigned char>(*c);
        bool plain = b > ' ' && b < 0x7F && strchr("%&\"#<>'?+", b) == nullptr;
        int need = plain ? 1 : 3;
        if (n + need >= ESCAPED_SIZE) break;
        if (plain) {
            out[n] = *c;
        } else {
            out[n] = '%';
            out[n + 1] = HEX[b >> 4];
            out[n + 2] = HEX[b & 15];
        }
        n += need;
    }
    out[n] = '\0';
    return out;
}

bool RccCopy(char* out, int size, const char* text) {
    size_t n = strlen(text);
    bool fits = n < static_cast<size_t>(size);
    if (!fits) n = static_cast<size_t>(size) - 1;
    memcpy(out, text, n);
    out[n] = '\0';
    return fits;
}

bool RccJoin(char* out, int size, const char* dir, const char* name) {
    size_t d = strlen(dir);
    bool slash = d == 0 || dir[d - 1] != '\\';
    char joined[3 * DOS_PATH_MAX];
    if (d + 1 + strlen(name) >= sizeof joined) {
        RccCopy(out, size, dir);
        return false;
    }
    snprintf(joined, sizeof joined, "%s%s%s", dir, slash ? "\\" : "", name);
    return RccCopy(out, size, joined);
}
