// Reply builders: every reply is HTTP/1.0 with the server header line and no Date header.
#pragma once
#include <cstdint>
#include "server/http/request.h"

void SendError(HttpRequest* req, const char* status);
// The 200 header of a reply of the type (and of that length when it is positive), through any
// send context: a request's reply, or a page a CGI writes on the connection it was handed.
bool SendOkHeader(SendContext* out, const char* type, int32_t length);
void SendMemoryReply(HttpRequest* req, const char* data, int16_t length);
int SendFile(HttpRequest* req, const char* name);
const char* MimeTypeFor(const char* name);

// Builds a text in the request's buffer from its start, cut at IO_BUFFER_SIZE bytes, and sets the
// cursor and length for sending it; the result is the length.
int FormatInBuffer(HttpRequest* req, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same, sent with SendBuffer; the result is SendBuffer's.
bool SendFormatted(HttpRequest* req, const char* format, ...) __attribute__((format(printf, 2, 3)));
