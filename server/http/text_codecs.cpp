// The query and value codecs shared by the CGI hand-off and the CVP methods.
#include <cstdint>
#include "net/ascii_text.h"
#include "server/http/request.h"

int HexDigitValue(char c) {
    // Lower-case letters and everything else count 0, as the codec has always read them.
    if (c >= 'a' && c <= 'f') return 0;
    int v = AsciiHexDigit(c);
    return v < 0 ? 0 : v;
}

char HexDigitChar(int value) {
    value &= 0x0F;
    return static_cast<char>(value < 10 ? '0' + value : 'A' + value - 10);
}

// The destination never runs ahead of the source, so decoding in place is safe.
void DecodeArgs(const char* source, char* destination) {
    const char* s = source;
    char* d = destination;
    while (*s != '\0') {
        if (s[0] == '%' && s[1] == '%') {
            *d++ = '%';
            s += 2;
        } else if (s[0] == '%' && s[1] != '\0' && s[2] != '\0') {
            *d++ = static_cast<char>(16 * HexDigitValue(s[1]) + HexDigitValue(s[2]));
            s += 3;
        } else if (s[0] == '&') {
            *d++ = ' ';
            s++;
        } else if (s[0] == '"') {
            s++;
            if (*s == ';') s++;
        } else {
            *d++ = *s++;   // '+', a '%' too near the end, and every other character
        }
    }
    *d = '\0';
}

void EncodeValue(const char* source, char* destination) { EncodeValueWithin(source, destination, SIZE_MAX); }

void EncodeValueWithin(const char* source, char* destination, size_t size) {
    size_t n = 0;
    for (const char* s = source; *s != '\0'; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        bool plain = c >= 0x20 && c < 0x80 && c != '%';
        if (n + (plain ? 1 : (c == '%' ? 2 : 3)) >= size) break;   // never half an escape
        if (plain) {
            destination[n++] = static_cast<char>(c);
        } else if (c == '%') {
            destination[n++] = '%';
            destination[n++] = '%';
        } else {
            destination[n++] = '%';
            destination[n++] = HexDigitChar(c >> 4);
            destination[n++] = HexDigitChar(c & 0x0F);
        }
    }
    destination[n] = '\0';
}
