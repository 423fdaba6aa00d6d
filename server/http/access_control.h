// Access control: up to four protected path prefixes, each opened by one Basic token, given as
// the token itself or as a salted hash of its password.
#pragma once
#include <cstdint>
#include "server/http/request.h"

constexpr int ACCESS_ENTRIES = 4;
constexpr int REALM_SIZE = 32;   // the realm buffer CheckAccess writes into
extern uint32_t LoginFailCount;

bool AddAccessEntry(const char* value);
// True when the path may be served with this token; on false the realm is in realm[REALM_SIZE]
// and a token that was given but wrong has been counted in LoginFailCount. The path is compared in
// the form the file system resolves it to (request_path.h), whatever its spelling; a path without
// that form (no leading "/", a ".." component) is refused, not counted.
bool CheckAccess(const char* path, const char* token, char* realm);
// The same for a request, from the address that sent it: an address that has had more than five
// tokens refused within a minute is refused for a pause (login_pause.h), the right token too.
bool CheckRequestAccess(const HttpRequest* req, char* realm);
void SendAccessDenied(HttpRequest* req, const char* realm);   // the 401 reply
void AccessReset();   // all entries free, LoginFailCount 0 (tests)
