// Reply builders: every reply is HTTP/1.0 with the server header line and no Date header.
#pragma once
#include <cstdint>
#include "server/http/request.h"

void SendError(HttpRequest* req, const char* status);
bool SendOkHeader(HttpRequest* req, const char* type, int32_t length);
void SendMemoryReply(HttpRequest* req, const char* data, int16_t length);
int SendFile(HttpRequest* req, const char* name);
const char* MimeTypeFor(const char* name);
