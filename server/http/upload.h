// POST: one file uploaded from an HTML form, written to a temporary file and handed with the
// form's other fields to the CGI registered under the request path.
//
// The handler's text ends with " $File=" and the temporary file's name once decoded; a field may
// hold those words too, so the reference to trust is the last. The temporary file is "TMP", a
// number and ".$$$" in TmpDir. After a successful hand-off it belongs to the CGI handler, which
// moves or deletes it; the registry holds its name for the exchange (CgiUploadOf) and deletes what
// the handler leaves once its reply has been sent (cgi_registry.h).
// On every error path it is deleted here.
//
// What the head decides is answered at once and the body is not read: a refused login (401),
// another site's form for a program kept to its own (403), no multipart form (400), no program
// under the path (404), no temporary name left (500), a body the temporary drive cannot take with
// UPLOAD_RESERVE_BYTES to spare or longer than upload_max ("500 Error writing to file. Disk
// full?"). Nothing is written for those. Before any later error reply the rest of the body is read and dropped, so the client has
// finished sending when the reply comes. The body keeps to the request's pace throughout
// (request.h): one that stalls or trickles fails the upload, and its file is deleted.
#pragma once
#include <cstdint>
#include "server/http/request.h"

// Free space an upload must leave on the temporary drive: the server's own files (settings,
// pages the Remote Control Centre writes) still find room once the upload is in.
constexpr uint32_t UPLOAD_RESERVE_BYTES = 64 * 1024;

// 0 when the CGI handler took the connection over (handedOff set, no reply now), 1 when a reply
// was sent.
int HandlePost(HttpRequest* req);

// What precedes the temporary file's name in the handler's text once decoded (the form reader
// writes it "&$File=", which the registry's decoding turns into this).
constexpr char UPLOAD_FILE_REFERENCE[] = " $File=";

// ---- Test interface -------------------------------------------------------------------------
void UploadReset();   // temporary names count from 1 again, as in a fresh run
// Where the file part's disposition started in the text the last hand-off gave its handler, once
// decoded: the client file name after it is a base name, the text fields before it are as sent.
uint16_t UploadFilePartAt();
