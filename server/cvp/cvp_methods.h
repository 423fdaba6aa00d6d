// The six CVP data methods, on the HTTP port, through "GET /ZZCVPOP?op=" and as datagrams, and the
// target splitting and reply format that the watch methods share.
//
// A target is four characters that are not examined (such as "var="), a name, and for methods with
// a parameter "&", four more unexamined characters and the parameter. The reply carries the result
// code as the first body line and, for some methods, a "val=" line.
#pragma once
#include <cstdint>
#include "server/http/request.h"

constexpr int CVP_VALUE_MAX = 128;     // parameter characters kept; longer text is cut
constexpr int CVP_SKIP = 4;            // unexamined characters before the name and the parameter
constexpr const char* CVP_VERSION = "CVP/2.12";

int HandleCvpCreate(HttpRequest* req);
int HandleCvpDelete(HttpRequest* req);
int HandleCvpPing(HttpRequest* req);
int HandleCvpGet(HttpRequest* req);
int HandleCvpSet(HttpRequest* req);
int HandleCvpList(HttpRequest* req);

// The two parts of a target with a parameter.
struct CvpArgs {
    char name[PATH_BUFFER_SIZE];       // from the fifth character up to the first "&"
    char param[CVP_VALUE_MAX + 1];     // from the fifth character after that "&", cut to 128
};

// False when the target is shorter than four characters, has no "&" after them, or has fewer
// than four characters after the "&" (the request is then answered -19).
bool SplitCvpArgs(const HttpRequest* req, CvpArgs* args);

// The target's name for methods without a parameter: from the fifth character, cut at the first
// space. False when the target is shorter than four characters.
bool CvpTargetName(const HttpRequest* req, char* name, int size);

// As SplitCvpArgs and CvpTargetName, but a target that cannot be read is answered -19 here, so
// the handler just returns.
bool TakeCvpArgs(HttpRequest* req, CvpArgs* args);
bool TakeCvpName(HttpRequest* req, char* name, int size);

// Decimal number with an optional sign, up to the first other character; 16-bit as the
// methods read it.
int16_t CvpDecimal(const char* text);

// Builds the reply in the request's buffer and sends it: by TCP the HTTP/1.0 200 header, the
// server line and the content type before the body; by datagram the body alone after CR LF.
// The value (nullptr: no "val=" line) must not lie in the request's buffer.
void SendCvpReply(HttpRequest* req, int16_t code, const char* value);
