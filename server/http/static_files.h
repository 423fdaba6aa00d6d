// GET and HEAD: the port page, access control, the CGI hand-off and files under the web root.
#pragma once
#include "server/http/request.h"

int HandleGet(HttpRequest* req);
bool ServeConfigPage(HttpRequest* req);
// The DOS name under the web root of a request path without a query, in the form
// NormalizeRequestPath gives it, in name[DOS_PATH_MAX]; false (nothing is sent: the caller answers
// "404 not found") when the path holds two dots or the name is too long.
bool MapPathToFile(const char* form, char* name);
