// A request record holding given bytes as if they were its first receive, with no connection
// behind it: once they are used up a further receive fails without closing anything.
#pragma once
#include <cstring>
#include <string>
#include "server/http/request.h"

inline void LoadRequest(HttpRequest* req, const std::string& bytes) {
    size_t n = bytes.size() < IO_BUFFER_SIZE ? bytes.size() : IO_BUFFER_SIZE;
    memcpy(IoBuffer, bytes.data(), n);
    IoBuffer[n] = '\0';
    StartRequest(req, RequestSource{-1, 0, 0, 0}, static_cast<uint16_t>(n));
}
