// Access control: protected path prefixes, each opened by exactly one Basic credentials token.
#include "server/http/access_control.h"

#include <cstring>

#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/http/request_path.h"
#include "server/http/responses.h"

constexpr int ACCESS_TEXT_SIZE = 64;
constexpr size_t ACCESS_PREFIX_MAX = 62;
static const char REALM[] = "\"ozniweb\"";   // the quotes are part of the realm as sent
static_assert(sizeof REALM <= REALM_SIZE, "the realm fits the caller's buffer");

struct AccessEntry {
    char prefix[ACCESS_TEXT_SIZE];        // in request path form where it has one; empty: free
    char credentials[ACCESS_TEXT_SIZE];   // the token, compared exactly
};

// AccessTable: the entries of "pwd" in the order they were accepted; filled once at start-up;
// when all four are taken further lines are dropped.
static AccessEntry AccessTable[ACCESS_ENTRIES];
uint32_t LoginFailCount;

// A prefix is compared with request paths in their resolved form, so it is kept in that form too
// ("\priv" and "/priv//deep" protect what the file system reaches by them). One that has no such
// form (no leading separator, a ".." component) stays as written.
static void StorePrefixForm(char* prefix) {
    char form[ACCESS_TEXT_SIZE];
    CopyText(form, prefix, sizeof form);
    for (char* p = form; *p != '\0'; p++)
        if (*p == '\\') *p = '/';
    if (NormalizeRequestPath(form)) CopyText(prefix, form, ACCESS_TEXT_SIZE);
}

bool AddAccessEntry(const char* value) {
    // 1. The prefix ends at the first ';'.
    const char* first = strchr(value, ';');
    if (first == nullptr) return false;
    // 2. The token follows the second ';' and runs to the end of the value.
    const char* second = strchr(first + 1, ';');
    if (second == nullptr) return false;
    size_t prefixLength = static_cast<size_t>(first - value);
    if (prefixLength == 0) return false;   // an empty prefix would mark the entry free
    // 3. The first free entry, if the prefix fits it.
    for (AccessEntry& e : AccessTable) {
        if (e.prefix[0] != '\0') continue;
        if (prefixLength > ACCESS_PREFIX_MAX) return false;
        memcpy(e.prefix, value, prefixLength);
        e.prefix[prefixLength] = '\0';
        StorePrefixForm(e.prefix);
        CopyText(e.credentials, second + 1, sizeof e.credentials);
        return true;
    }
    // 4. All taken.
    return false;
}

bool CheckAccess(const char* path, const char* token, char* realm) {
    // The path as the file system will resolve it; one that has no such form leads nowhere that
    // may be served, and is refused whatever the token, and so is one too long for the form's
    // buffer. A path plainly in the form is read as it is.
    char form[PATH_BUFFER_SIZE];
    if (!PlainlyInRequestPathForm(path) || strnlen(path, sizeof form) == sizeof form) {
        if (!NormalizedRequestPath(path, form, sizeof form)) {
            CopyText(realm, REALM, REALM_SIZE);
            return false;
        }
        path = form;
    }
    // 1-2. The longest prefix that starts the path, ignoring case; the earlier entry wins a tie.
    const AccessEntry* chosen = nullptr;
    size_t best = 0;
    for (const AccessEntry& e : AccessTable) {
        if (e.prefix[0] == '\0') continue;
        size_t n = strlen(e.prefix);
        if (n > best && TextStartsNoCase(path, e.prefix, n)) {
            chosen = &e;
            best = n;
        }
    }
    // 3. Not protected.
    if (chosen == nullptr) return true;
    // 4. The right token, case significant.
    if (strcmp(token, chosen->credentials) == 0) return true;
    // 5. Refused; only a wrong token counts, not a browser's first try without one.
    CopyText(realm, REALM, REALM_SIZE);
    if (token[0] != '\0') LoginFailCount++;
    return false;
}

void SendAccessDenied(HttpRequest* req, const char* realm) {
    if (req->viaUdp) return;   // as every error page: nothing towards a sender that may be forged
    SendFormatted(req,
                  "HTTP/1.0 401 Access Denied\r\n%s\r\nWWW-Authenticate: Basic realm=%s\r\n\r\n"
                  "<HTML>\r\n<H3>Server error: 401 Access Denied</H3></HTML>\r\n",
                  SERVER_HEADER, realm);
}

void AccessReset() {
    memset(AccessTable, 0, sizeof AccessTable);
    LoginFailCount = 0;
}
