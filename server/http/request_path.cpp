// The request path in the form the file system resolves it to.
#include "server/http/request_path.h"

#include <cstring>

static bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool PlainlyInRequestPathForm(const char* path) {
    if (path[0] != '/') return false;
    // From one "/" to the next: the component after it begins with neither "/" nor ".", and the
    // name ends (at its end or at the '?') before any backslash.
    for (const char* p = path;;) {
        if (p[1] == '/' || p[1] == '.') return false;
        p += 1 + strcspn(p + 1, "/\\?");
        if (*p != '/') return *p != '\\';
    }
}

bool NormalizeRequestPath(char* path) {
    if (PlainlyInRequestPathForm(path)) return true;
    size_t nameEnd = strcspn(path, "?");
    if (nameEnd == 0 || path[0] != '/') return false;
    // Components are moved down over the separators and "." components before them; the write
    // position never passes the read position, so one pass in place does.
    size_t to = 0;
    size_t from = 0;
    bool directory = false;   // the name ends in a separator or a "." component
    while (from < nameEnd) {
        while (from < nameEnd && IsSeparator(path[from])) from++;
        size_t start = from;
        while (from < nameEnd && !IsSeparator(path[from])) from++;
        size_t n = from - start;
        if (n == 0) {
            directory = true;
            break;
        }
        if (n == 1 && path[start] == '.') {
            directory = true;
            continue;
        }
        if (n == 2 && path[start] == '.' && path[start + 1] == '.') return false;
        path[to++] = '/';
        memmove(path + to, path + start, n);
        to += n;
        directory = false;
    }
    if (to == 0 || directory) path[to++] = '/';
    memmove(path + to, path + nameEnd, strlen(path + nameEnd) + 1);
    return true;
}

bool NormalizedRequestPath(const char* path, char* out, size_t size) {
    if (size == 0) return false;
    size_t n = strnlen(path, size);
    if (n == size) return false;   // the text itself does not fit: refused rather than cut
    memcpy(out, path, n + 1);
    return NormalizeRequestPath(out);
}

bool PathNamesPage(const char* path, const char* page) {
    size_t length = strlen(page);
    return strncmp(path, page, length) == 0 && (path[length] == '\0' || path[length] == '?');
}
