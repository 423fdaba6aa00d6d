// The access log, opt-in (key access_log): one line per request in the Common Log Format that log
// tools read,
//     ADDRESS IDENT USER [DD/Mon/YYYY:HH:MM:SS +ZZZZ] "REQUEST LINE" STATUS BYTES
// IDENT is "-" for a connection and "udp" for a datagram; USER is the name a login gave for a
// protected path, granted or refused, "-" where none was given; BYTES counts what was sent, the
// header included. A refused login is a line with status 401 and a user.
//
// The line of the request being served is gathered while it is served and written by the pass once
// the reply has gone, in one write; nothing is allocated. A write that fails (a full disk) is
// counted, reported once, and the server goes on.
#pragma once
#include <cstdint>

constexpr int ACCESS_LOG_REQUEST_MAX = 200;   // the request line kept, cut beyond
constexpr int ACCESS_LOG_USER_MAX = 32;

extern uint32_t AccessLogFailures;

// Opens the log named by the setting: "-" is standard output, another text a DOS file appended
// to (made when missing); an empty one keeps no log. False when the file cannot be opened.
bool AccessLogOpen(const char* name);
void AccessLogClose();
bool AccessLogOn();

// The request's beginning: who sent it, how, and its request line (up to its CR or LF).
void AccessLogBegin(uint32_t peer, bool datagram, const char* requestText);
// The user name a login gave for a protected path.
void AccessLogUser(const char* user);
// The reply's status, from its status text ("404 not found") or as a number.
void AccessLogStatusText(const char* status);
void AccessLogStatus(int status);
// The request is done: its line goes out, with the bytes sent.
void AccessLogEnd(uint32_t bytesSent);

// The line that AccessLogEnd writes, for tests: into out[size], without writing it.
int AccessLogFormat(char* out, int size, uint32_t bytesSent);
