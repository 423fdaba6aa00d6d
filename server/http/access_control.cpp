// Access control: protected path prefixes, each opened by exactly one Basic credentials token.
#include "server/http/access_control.h"

#include <cstring>

#include "platform/bios/bios_clock.h"
#include "platform/crypt/password_hash.h"
#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/http/access_log.h"
#include "server/http/login_pause.h"
#include "server/http/request_path.h"
#include "server/http/responses.h"

constexpr int ACCESS_TEXT_SIZE = 64;
constexpr size_t ACCESS_PREFIX_MAX = 62;
constexpr int ACCESS_USER_SIZE = 32;
constexpr int ACCESS_SECRET_SIZE = 128;   // a Base64 token, or a SHA-512 crypt hash (106 characters)
static const char REALM[] = "\"ozniweb\"";   // the quotes are part of the realm as sent
static_assert(sizeof REALM <= REALM_SIZE, "the realm fits the caller's buffer");

// An entry's secret is either the token itself (Base64 of user:password, as browsers send it),
// compared exactly, or a salted crypt hash of the password ("$5$..." or "$6$..."), which opens for
// the token of the entry's user name and that password. The hash costs thousands of rounds, so
// the token it last let through is kept and compared instead while it is sent again.
struct AccessEntry {
    char prefix[ACCESS_TEXT_SIZE];          // in request path form where it has one; empty: free
    char user[ACCESS_USER_SIZE];            // the line's middle field: the user of a hashed line
    char credentials[ACCESS_SECRET_SIZE];   // the token, or the password's hash
    char verified[ACCESS_SECRET_SIZE];      // a hashed entry's last token that matched; empty: none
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
        size_t userLength = static_cast<size_t>(second - first - 1);
        if (userLength >= sizeof e.user) userLength = sizeof e.user - 1;
        memcpy(e.user, first + 1, userLength);
        e.user[userLength] = '\0';
        CopyText(e.credentials, second + 1, sizeof e.credentials);
        e.verified[0] = '\0';
        return true;
    }
    // 4. All taken.
    return false;
}

// The value of a Base64 digit, -1 for any other character.
static int Base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The token decoded into out[size] as a text; false when it is no Base64 or does not fit.
static bool DecodeToken(const char* token, char* out, size_t size) {
    size_t n = 0;
    uint32_t bits = 0;
    int held = 0;
    for (const char* p = token; *p != '\0' && *p != '='; p++) {
        int d = Base64Digit(*p);
        if (d < 0) return false;
        bits = bits << 6 | static_cast<uint32_t>(d);
        held += 6;
        if (held >= 8) {
            held -= 8;
            char c = static_cast<char>(bits >> held & 0xFF);
            if (c == '\0' || n + 1 >= size) return false;
            out[n++] = c;
        }
    }
    out[n] = '\0';
    return true;
}

// The same texts, in a time that tells nothing of where they differ.
static bool SameSecret(const char* a, const char* b) {
    size_t n = strlen(a);
    return n == strlen(b) && SecretsEqual(a, b, n);
}

// Whether the token opens the entry. A hashed entry takes the token of its user and the hashed
// password; the token found good is kept, so that the hash is worked out once per new token.
static bool TokenOpens(AccessEntry* e, const char* token) {
    if (!PasswordHashForm(e->credentials)) return SameSecret(token, e->credentials);
    if (token[0] == '\0') return false;
    if (e->verified[0] != '\0' && SameSecret(token, e->verified)) return true;
    char pair[ACCESS_SECRET_SIZE];
    bool opens = false;
    if (DecodeToken(token, pair, sizeof pair)) {
        char* colon = strchr(pair, ':');
        if (colon != nullptr) {
            *colon = '\0';
            opens = SameSecret(pair, e->user) && PasswordMatchesHash(colon + 1, e->credentials);
        }
    }
    memset(pair, 0, sizeof pair);
    if (opens) CopyText(e->verified, token, sizeof e->verified);
    return opens;
}

// The user name of a token, for the access log; the password goes unread.
static void LogTokenUser(const char* token) {
    char pair[ACCESS_SECRET_SIZE];
    if (DecodeToken(token, pair, sizeof pair)) {
        char* colon = strchr(pair, ':');
        if (colon != nullptr) *colon = '\0';
        AccessLogUser(pair);
    } else {
        AccessLogUser("?");
    }
    memset(pair, 0, sizeof pair);
}

// The decision for a path and a token; `peer` names the address it came from (network order), or
// is null for the server's own look at an entry, which pauses nobody.
static bool Decide(const char* path, const char* token, const uint32_t* peer, char* realm) {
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
    AccessEntry* chosen = nullptr;
    size_t best = 0;
    for (AccessEntry& e : AccessTable) {
        if (e.prefix[0] == '\0') continue;
        size_t n = strlen(e.prefix);
        if (n > best && TextStartsNoCase(path, e.prefix, n)) {
            chosen = &e;
            best = n;
        }
    }
    // 3. Not protected.
    if (chosen == nullptr) return true;
    // The log names who tried, granted or refused.
    if (token[0] != '\0' && AccessLogOn()) LogTokenUser(token);
    // 4. The right token, case significant, unless its address is pausing: then no token is
    //    looked at, the right one neither.
    uint32_t now = static_cast<uint32_t>(ClockMonotonicMs());
    bool paused = peer != nullptr && LoginPaused(*peer, now);
    if (!paused && TokenOpens(chosen, token)) return true;
    // 5. Refused; only a wrong token counts, not a browser's first try without one.
    CopyText(realm, REALM, REALM_SIZE);
    if (token[0] != '\0') {
        LoginFailCount++;
        if (peer != nullptr) LoginRefused(*peer, now);
    }
    return false;
}

bool CheckAccess(const char* path, const char* token, char* realm) { return Decide(path, token, nullptr, realm); }

bool CheckRequestAccess(const HttpRequest* req, char* realm) { return Decide(req->path, req->auth, &req->peerAddr, realm); }

void SendAccessDenied(HttpRequest* req, const char* realm) {
    AccessLogStatus(401);
    if (req->viaUdp) return;   // as every error page: nothing towards a sender that may be forged
    SendFormatted(req,
                  "HTTP/1.0 401 Access Denied\r\n%s\r\nWWW-Authenticate: Basic realm=%s\r\n\r\n"
                  "<HTML>\r\n<H3>Server error: 401 Access Denied</H3></HTML>\r\n",
                  SERVER_HEADER, realm);
}

void AccessReset() {
    memset(AccessTable, 0, sizeof AccessTable);
    LoginFailCount = 0;
    LoginPauseReset();
}
