// Password hashes through the host's crypt library, with its reentrant entry and one static work
// area, so nothing is allocated.
#include "platform/crypt/password_hash.h"

#include <crypt.h>

#include <cstring>

namespace {

crypt_data g_work;   // large (tens of KiB); one call at a time, on the server's one pass

}  // namespace

bool PasswordHashForm(const char* text) {
    return (strncmp(text, "$5$", 3) == 0 || strncmp(text, "$6$", 3) == 0) && strchr(text + 3, '$') != nullptr;
}

bool PasswordMatchesHash(const char* password, const char* hash) {
    if (!PasswordHashForm(hash)) return false;
    // crypt_rn, the entry that reports a failure as null: the sanitizers' runtime wraps crypt_r
    // and, when it finds no library function behind it, calls through a null pointer.
    const char* made = crypt_rn(password, hash, &g_work, sizeof g_work);
    // A failure gives null (or a text starting with "*"), which no stored hash equals.
    if (made == nullptr || made[0] == '*') return false;
    size_t n = strlen(hash);
    bool same = strlen(made) == n && SecretsEqual(made, hash, n);
    memset(&g_work, 0, sizeof g_work);   // the password's traces
    return same;
}

bool SecretsEqual(const char* a, const char* b, size_t n) {
    unsigned char differ = 0;
    for (size_t i = 0; i < n; i++) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}
