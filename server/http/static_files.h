// GET and HEAD: the port page, access control, the CGI hand-off and files under the web root.
#pragma once
#include "server/http/request.h"

int HandleGet(HttpRequest* req);
bool ServeConfigPage(HttpRequest* req);
bool MapPathToFile(HttpRequest* req, char* name);
