// Access control: up to four protected path prefixes, each opened by one Basic token.
#pragma once
#include <cstdint>
#include "server/http/request.h"

constexpr int ACCESS_ENTRIES = 4;
extern uint32_t LoginFailCount;

bool AddAccessEntry(const char* value);
bool CheckAccess(const char* path, const char* token, char* realm);
void SendAccessDenied(HttpRequest* req, const char* realm);
void AccessReset();   // all entries free, LoginFailCount 0 (tests)
