// Password hashes as the host's standard tools make them (crypt(3) lines such as "openssl passwd
// -5" and "-6" print: "$5$salt$hash", "$6$salt$hash"): whether a password is the one a hash was
// made from, and a comparison of secrets whose time does not depend on where they differ.
#pragma once
#include <cstddef>

// A text that names one of the salted hashes accepted: SHA-256 ("$5$") or SHA-512 ("$6$") crypt.
bool PasswordHashForm(const char* text);
// True when hashing `password` with the salt and method of `hash` gives `hash`. The work is the
// method's (thousands of rounds): callers keep what they have verified instead of asking again.
bool PasswordMatchesHash(const char* password, const char* hash);
// The first n bytes of a and b are equal; the time taken depends on n alone.
bool SecretsEqual(const char* a, const char* b, size_t n);
