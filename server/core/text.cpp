#include "server/core/text.h"
#include <cstring>

#include "net/ascii_text.h"

bool TextEqualNoCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; a++, b++)
        if (AsciiLower(*a) != AsciiLower(*b)) return false;
    return *a == *b;
}

bool TextStartsNoCase(const char* text, const char* prefix, size_t n) {
    // Texts mostly come in the case they are compared with: equal bytes are passed over at once.
    for (size_t i = 0; i < n; i++) {
        const char a = text[i];
        const char b = prefix[i];
        if (a == '\0') return false;
        if (a != b && AsciiLower(a) != AsciiLower(b)) return false;
    }
    return true;
}

void CopyText(char* dest, const char* src, size_t size) {
    size_t n = strlen(src);
    if (n >= size) n = size - 1;
    memcpy(dest, src, n);
    dest[n] = '\0';
}
