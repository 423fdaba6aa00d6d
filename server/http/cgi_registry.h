// The CGI registry: names with handler routines, and the hand-off of requests with a query.
#pragma once
#include <cstdint>

constexpr int CGI_SLOTS = 4;
typedef void (*CgiHandler)(const char* query);

// Hand-off results.
constexpr int CGI_NO_SUCH_NAME = 0;
constexpr int CGI_HANDED_OFF = 2;
constexpr int CGI_BUSY = 3;

bool CgiRegister(const char* name, CgiHandler handler);
bool CgiUnregister(const char* name);
bool CgiRespondFile(const char* name, const char* path);
bool CgiRespondBuffer(const char* name, const char* data, int16_t length);
bool CgiFinish(const char* name);
int CgiHandOff(int16_t socket, const char* path, char* query);
int16_t CgiSocket(const char* name);
void SendCgiReplies();
// The server pass closed this socket: a slot waiting on it forgets it.
void CgiForgetSocket(int16_t socket);
void CgiReset();   // all slots free (tests)
