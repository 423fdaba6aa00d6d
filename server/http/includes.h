// Server-side includes: the body sender of every GET, expanding "<!--#" tags in HTML pages.
//
// A page is read into the request's buffer, which holds up to SSI_CHUNK bytes of it and each piece
// of output. Each step looks at a window of SSI_CHUNK bytes from the first byte not yet sent (or
// to the end of the page): text before a tag goes out in one piece, and a tag whose closing quote
// and ">" lie in the window is replaced. The bytes after a step stay in the buffer and are topped
// up from the file, so a page is read once; a tag that straddles the bytes held is seen whole
// after the top-up. Every failure inside a page becomes an inline text; the page always continues.
#pragma once
#include <cstdint>
#include "server/http/request.h"

constexpr int SSI_CHUNK = 1024;
static_assert(SSI_CHUNK <= IO_BUFFER_SIZE, "a piece of a page fits the network buffer");

enum TagKind {
    TAG_OTHER = 0,
    TAG_ECHO = 1,      // <!--#echo var="NAME" -->        a control variable's value, as it stands;
                       // <!--#echo var="NAME" encoding="entity" --> with & < > " ' as entities
    TAG_EXEC = 2,      // <!--#exec cgi="/NAME?QUERY" --> hands the query to a CGI handler
    TAG_INCLUDE = 3,   // <!--#include file="NAME" -->    another file, sent unexpanded
    TAG_SVAR = 4,      // <!--#svar="NAME" -->            a server variable
};

struct IncludeTag {
    int kind;       // TagKind
    int argStart;   // offset of the argument
    int argEnd;     // offset of the argument's closing double quote
    int tagEnd;     // offset just after the tag's ">"
    bool entity;    // echo: encoding="entity" stands between the closing quote and the ">"
};

// Sends the open file's body on the request's connection: length -1 expands tags (parse mode),
// any other length copies the file unchanged (a positive length is the file's size, 0 unknown).
// depth counts include levels, 0 for a page.
void ProcessIncludes(HttpRequest* req, int file, const char* path, int32_t length, int depth);

// Offset of the first "<!--#" in the n bytes; if none is complete but the bytes end with a
// beginning of one, the offset of that beginning; otherwise n.
int FindTagStart(const char* bytes, int n);

// The bytes start with "<!--#". False when the argument's closing quote or the tag's ">" does not
// lie within the n bytes (the tag then goes out as text).
bool ParseTag(const char* bytes, int n, IncludeTag* tag);

// The server variable of that name (matched ignoring case over the variable's own length) as text
// in out, cut to size: 0, or 1 when the name is none of them.
int ServerVariable(const char* name, char* out, int size);
