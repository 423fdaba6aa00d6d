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

int DecodeArgToken(const char* s, int* out) {
    if (s[0] == '%' && s[1] == '%') {
        *out = '%';
        return 2;
    }
    if (s[0] == '%' && s[1] != '\0' && s[2] != '\0') {
        *out = (16 * HexDigitValue(s[1]) + HexDigitValue(s[2])) & 0xFF;
        return 3;
    }
    if (s[0] == '&') {
        *out = ' ';
        return 1;
    }
    if (s[0] == '"') {
        *out = -1;
        return s[1] == ';' ? 2 : 1;
    }
    *out = static_cast<unsigned char>(s[0]);   // '+', a '%' too near the end, and every other byte
    return 1;
}

// Every token is read before its byte is written, and none is shorter than the byte it gives, so
// the destination never runs ahead of the source and decoding in place is safe.
void DecodeArgs(const char* source, char* destination) {
    const char* s = source;
    char* d = destination;
    while (*s != '\0') {
        int c;
        s += DecodeArgToken(s, &c);
        if (c >= 0) *d++ = static_cast<char>(c);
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
