// The server pass and the request dispatcher: the top of the server, which start-up and the
// resident slices call and no module below them includes.
#pragma once
#include <cstdint>
#include "server/core/server_counters.h"
#include "server/http/request.h"

extern HttpRequest Request;   // serves every accepted connection and datagram in turn

int ServerPass();
void ForegroundLoop();
HttpRequest* AcceptConnection(int16_t listeningSocket);
HttpRequest* ReceiveDatagram(int16_t datagramSocket);
int DispatchRequest(HttpRequest* req);
