// POST: one file uploaded from an HTML form, written to a temporary file and handed with the
// form's other fields to the CGI registered under the request path.
//
// The handler's text ends with " $File=" and the temporary file's name once decoded; a field may
// hold those words too, so the reference to trust is the last. The temporary file is "TMP", a
// number and ".$$$" in TmpDir. After a successful hand-off it
// belongs to the CGI handler, which moves or deletes it; on every error path it is deleted here.
// Before any error reply the rest of the body is read and dropped, so the client has finished
// sending when the reply comes.
#pragma once
#include <cstdint>
#include "server/http/request.h"

// 0 when the CGI handler took the connection over (handedOff set, no reply now), 1 when a reply
// was sent.
int HandlePost(HttpRequest* req);

// The temporary file of the upload whose CGI handler is being called, while HandlePost hands it
// off; null at any other time. A handler inside the server that runs within the hand-off (the
// Remote Control Centre) removes it when the form asked for anything but an upload.
const char* UploadBeingHandedOff();

// ---- Test interface -------------------------------------------------------------------------
void UploadReset();   // temporary names count from 1 again, as in a fresh run
// Where the file part's disposition started in the text the last hand-off gave its handler, once
// decoded: the client file name after it is a base name, the text fields before it are as sent.
uint16_t UploadFilePartAt();
