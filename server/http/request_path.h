// The request path in the one form in which the access check, the CGI name lookup and the file
// mapping all see it: the form the file system resolves it to.
//
// The DOS layer takes "\" and "/" alike as separators, drops empty and "." components and climbs
// on "..". A check that read the text as sent would see "//priv/x", "\priv\x" or "/./priv/x" as
// unprotected while the file system opens "/priv/x". So the name part of a request path (before
// the first '?') is brought to that resolved form first:
//   - it must begin with "/": a path without it would be glued onto the web root's own name
//     ("2/x" reading "C:\WEBFILES2\X");
//   - "\" becomes "/", runs of separators become one, "." components are dropped;
//   - a ".." component refuses the path (no way up is ever followed);
//   - a name that ended in a separator or a "." component keeps one trailing "/" (a directory:
//     its index page).
// Letter case is kept: access prefixes ignore it, CGI names are case-sensitive, and the file
// mapping turns the path to upper case itself. The query after the '?' is kept unchanged. A path
// already in this form is left as it is, so a well-formed request reads exactly as it was sent.
#pragma once
#include <cstddef>

// One quick look: true when the name part begins with "/" and holds no "\", no doubled "/" and no
// component that begins with a dot, so that normalizing would leave the path exactly as it is.
// Nearly every request's path passes it, and several steps ask about the same path. False only
// means that the full work is needed (the path may still be in the form: "/.hidden").
bool PlainlyInRequestPathForm(const char* path);
// In place (the form is never longer than the text); false when the path is refused, and the text
// may then have been rewritten in part.
bool NormalizeRequestPath(char* path);
// The form of path in out[size]; false when the path is refused or does not fit out (refused
// rather than cut, since a cut path could name another place).
bool NormalizedRequestPath(const char* path, char* out, size_t size);
// Whether path names the built-in page `page`: exactly, or followed by a query ("?...").
bool PathNamesPage(const char* path, const char* page);
