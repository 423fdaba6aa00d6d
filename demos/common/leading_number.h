// The leading decimal number of a text, as the demonstration programs read numbers from files
// and variables: an optional sign, then the digits up to the first other character; no digits
// give 0. It is formed modulo 2^32, as a 32-bit accumulator would; callers keep the bits they need.
#pragma once
#include <cstdint>

inline int32_t LeadingNumber(const char* text) {
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    uint32_t n = 0;
    for (; *text >= '0' && *text <= '9'; ++text) n = n * 10u + static_cast<uint32_t>(*text - '0');
    return static_cast<int32_t>(negative ? 0u - n : n);
}
