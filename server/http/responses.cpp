// The reply builders: the error page, the 200 header, and 200 replies from memory and from a file.
#include "server/http/responses.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dos/dos_file.h"
#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/http/access_log.h"
#include "server/http/includes.h"

static const char HTML_TYPE[] = "text/html";
static const char BINARY_TYPE[] = "application/octet-stream";

static int FormatInto(HttpRequest* req, const char* format, va_list args) {
    int n = vsnprintf(req->buffer, IO_BUFFER_SIZE + 1, format, args);   // the spare byte takes the NUL
    if (n < 0) n = 0;
    if (n > IO_BUFFER_SIZE) n = IO_BUFFER_SIZE;
    req->cursor = req->buffer;
    req->length = static_cast<uint16_t>(n);
    return n;
}

int FormatInBuffer(HttpRequest* req, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = FormatInto(req, format, args);
    va_end(args);
    return n;
}

bool SendFormatted(HttpRequest* req, const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatInto(req, format, args);
    va_end(args);
    return SendBuffer(req);
}

void SendError(HttpRequest* req, const char* status) {
    AccessLogStatusText(status);
    // A datagram's sender can be forged: an error page for a few bytes would aim a reply many
    // times their size at someone else, so a datagram that fails gets none.
    if (req->viaUdp) return;
    // The same page serves every status; it carries no Content-Type.
    SendFormatted(req, "HTTP/1.0 %s\r\n%s\r\n\r\n<HTML>\r\n<H3>Server error: %s</H3></HTML>\r\n",
                  status, SERVER_HEADER, status);
}

// Appends `length` bytes of text at *n in the buffer, cut where the buffer ends.
static void AppendText(SendContext* out, int* n, const char* text, size_t length) {
    size_t room = static_cast<size_t>(IO_BUFFER_SIZE - *n);
    if (length > room) length = room;
    memcpy(out->buffer + *n, text, length);
    *n += static_cast<int>(length);
}

// The same for a fixed text, whose length the compiler knows.
template <size_t N>
static void AppendText(SendContext* out, int* n, const char (&text)[N]) {
    AppendText(out, n, text, N - 1);
}

constexpr size_t SERVER_HEADER_LENGTH = std::char_traits<char>::length(SERVER_HEADER);

bool SendOkHeader(SendContext* out, const char* type, int32_t length) {
    // Built by copying its parts: every page pays for this header, and a formatted print costs
    // more than the rest of a small page's work in the server. Only a positive length is
    // announced.
    AccessLogStatus(200);
    int n = 0;
    AppendText(out, &n, "HTTP/1.0 200 OK\r\n");
    AppendText(out, &n, SERVER_HEADER, SERVER_HEADER_LENGTH);
    AppendText(out, &n, "\r\nContent-Type: ");
    AppendText(out, &n, type, strlen(type));
    if (length > 0) {
        char digits[12];
        int at = sizeof digits;
        for (uint32_t v = static_cast<uint32_t>(length); v != 0; v /= 10) digits[--at] = static_cast<char>('0' + v % 10);
        AppendText(out, &n, "\r\nContent-Length: ");
        AppendText(out, &n, digits + at, sizeof digits - static_cast<size_t>(at));
    }
    AppendText(out, &n, "\r\n\r\n");
    out->buffer[n] = '\0';
    out->length = static_cast<uint16_t>(n);
    return SendBuffer(out);
}

void SendMemoryReply(HttpRequest* req, const char* data, int16_t length) {
    // HTML when the data says so in its first six bytes, in any case.
    const char* type = (length >= 6 && TextStartsNoCase(data, "<HTML>", 6)) ? HTML_TYPE : BINARY_TYPE;
    // The header; nothing more when it was refused.
    if (!SendOkHeader(req, type, length)) return;
    // The body in buffer-sized pieces; refused pieces are not reported.
    for (int done = 0; done < length;) {
        int piece = length - done < IO_BUFFER_SIZE ? length - done : IO_BUFFER_SIZE;
        memcpy(req->buffer, data + done, static_cast<size_t>(piece));
        req->cursor = req->buffer;
        req->length = static_cast<uint16_t>(piece);
        SendBuffer(req);
        done += piece;
    }
}

int SendFile(HttpRequest* req, const char* name) {
    // A file that cannot be opened (missing, a directory, no such drive) is not found.
    int file = DosOpen(name, DOS_READ);
    if (file < 0) {
        SendError(req, "404 not found");
        return 1;
    }
    // The type, and the length unless the page's tags are to be expanded.
    const char* type = MimeTypeFor(name);
    int32_t length = -1;
    if (!(Settings.ssiOn && strcmp(type, HTML_TYPE) == 0)) {
        length = DosSeek(file, 0, DOS_SEEK_END);
        if (length < 0) length = 0;   // a size DOS cannot tell is not announced, and never parsed
        DosSeek(file, 0, DOS_SEEK_SET);
    }
    // The header, then the body for a GET only.
    if (SendOkHeader(req, type, length) && req->method == METHOD_GET)
        ProcessIncludes(req, file, name, length, 0);
    DosClose(file);   // however far the reply got
    return 1;
}
