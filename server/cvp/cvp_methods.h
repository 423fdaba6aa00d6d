// The six CVP data methods, on the HTTP port, through "GET /ZZCVPOP?op=" and as datagrams.
#pragma once
#include "server/http/request.h"

int HandleCvpCreate(HttpRequest* req);
int HandleCvpDelete(HttpRequest* req);
int HandleCvpPing(HttpRequest* req);
int HandleCvpGet(HttpRequest* req);
int HandleCvpSet(HttpRequest* req);
int HandleCvpList(HttpRequest* req);
