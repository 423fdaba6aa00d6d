// The server pass, the request dispatcher and the counters they keep.
#pragma once
#include <cstdint>
#include "server/http/request.h"

extern uint32_t HitCount;        // GET, HEAD and POST requests handled
extern uint16_t RequestReboot;   // set to 1 to have the next pass restart the machine

extern HttpRequest Request;          // serves every accepted connection and datagram in turn
extern HttpRequest CgiReplyRecord;   // used only to send finished CGI replies

int ServerPass();
void ForegroundLoop();
HttpRequest* AcceptConnection(int16_t listeningSocket);
HttpRequest* ReceiveDatagram(int16_t datagramSocket);
int DispatchRequest(HttpRequest* req);
