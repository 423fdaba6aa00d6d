#include "server/core/text.h"
#include <cstring>

static char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool TextEqualNoCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; a++, b++)
        if (Lower(*a) != Lower(*b)) return false;
    return *a == *b;
}

bool TextStartsNoCase(const char* text, const char* prefix, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (text[i] == '\0' || Lower(text[i]) != Lower(prefix[i])) return false;
    }
    return true;
}

void CopyText(char* dest, const char* src, size_t size) {
    size_t n = strlen(src);
    if (n >= size) n = size - 1;
    memcpy(dest, src, n);
    dest[n] = '\0';
}
