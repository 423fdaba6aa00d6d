// The multipart form reader of POST file upload.
//
// A browser's upload form arrives as multipart/form-data: each part opens with a delimiter line
// ("--" and the boundary), a Content-Disposition line naming the field, perhaps a Content-Type
// line, an empty line and the part's bytes. The reader takes the form line by line through
// ReadLine up to the first byte of the file part: the text fields before it become the argument
// text that the CGI receives (name=value pairs joined by "&"), the file field adds its name and
// filename attribute, and "&$File=" with the temporary file's name closes the text. Whatever
// follows the start of the file part (further fields included) is file data, cut off the
// closing delimiter, which is taken to be exactly CR LF "--" boundary "--" CR LF.
#pragma once
#include <cstdint>
#include "server/http/request.h"

constexpr int UPLOAD_ARGS_SIZE = 256;   // the argument text: 255 characters and the NUL
constexpr int UPLOAD_LINE_SIZE = 256;   // one line of the form: longer lines are cut

// What the reader leaves for the file writer.
struct UploadForm {
    char args[UPLOAD_ARGS_SIZE];   // for the CGI, before the registry decodes it
    int32_t fileBytesLeft;         // file bytes still to be written
    int32_t fileSize;              // the file part's size as computed where its data starts
    int16_t piece;                 // bytes at the cursor that belong to the body, unread
    bool receiveNeeded;            // the buffer holds no unread bytes
    uint16_t filePartAt;           // where the file part's disposition starts in the decoded text
};

// Reads the form from the cursor up to the file part's data. True when the data starts: the
// request's contentLength has been reduced by the body bytes read as lines, and the cursor stands
// on the first file byte. False when the form does not have the expected shape, holds no file
// part, runs out of data, or its fields would keep the CGI from finding the temporary file.
//
// The argument text never overruns: fields that would make it longer are cut, and room is kept
// for the reference to the temporary file. Text fields and dispositions reach the CGI as they came
// once the registry has decoded the text: a '%' that starts no escape (two hexadecimal digits) is
// doubled here. The file part's client file name is cut after its last "\", "/" or ":" as the CGI
// will read it, so a handler only ever sees a base name there; a text field that holds
// "filename=" is left as it is.
bool ReadUploadForm(HttpRequest* req, const char* tmpName, UploadForm* form);

// The characters that end a directory in a client's file name, whatever system the browser runs
// on: "\", "/" and ":". A base name is what follows the last of them.
inline bool IsClientNameSeparator(char c) { return c == '\\' || c == '/' || c == ':'; }
// The base name of the client's file name from `name` up to `end`.
inline const char* ClientBaseName(const char* name, const char* end) {
    const char* base = name;
    for (const char* c = name; c < end; c++)
        if (IsClientNameSeparator(*c)) base = c + 1;
    return base;
}
