// ASCII text helpers for every reader of the system's own texts: the two readers of "ozni.cfg"
// (the network keys here, the server keys above), the request reader, the codecs, the CVP and mail
// readers, the Remote Control Centre, and the client library and programs built on it. They live
// at the lowest layer that reads text so that each is written once.
#pragma once
#include <cstdint>

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The value of a hexadecimal digit of either case, or -1 for any other character.
inline int AsciiHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The decimal digits at the start of text (none: 0), held at `limit` when they would pass it.
inline uint32_t AsciiLeadingNumber(const char* text, uint32_t limit) {
    uint32_t n = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        uint32_t digit = static_cast<uint32_t>(*text - '0');
        if (n > (limit - digit) / 10) return limit;
        n = n * 10 + digit;
    }
    return n;
}

// An optional sign, then the decimal digits at the start of text (none: 0), formed modulo 2^32 as
// a 32-bit accumulator would: a reader of 16 bits keeps the low ones.
inline int32_t AsciiSignedNumber(const char* text) {
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    uint32_t n = 0;
    for (; *text >= '0' && *text <= '9'; ++text) n = n * 10u + static_cast<uint32_t>(*text - '0');
    return static_cast<int32_t>(negative ? 0u - n : n);
}

// Writes value in decimal, a "-" before a negative one, with a NUL after it: what "%d" writes,
// without the formatting machinery (a reply of a few bytes has one such number). out holds at
// least 12 bytes; the result is the number of characters.
inline int AsciiFormatSigned(int32_t value, char* out) {
    char digits[10];
    uint32_t n = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10u);
        n /= 10u;
    } while (n != 0);
    int length = 0;
    if (value < 0) out[length++] = '-';
    while (count > 0) out[length++] = digits[--count];
    out[length] = '\0';
    return length;
}
