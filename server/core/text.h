// Small text helpers shared by the server's readers.
#pragma once
#include <cstddef>

// Equal ignoring ASCII letter case.
bool TextEqualNoCase(const char* a, const char* b);
// The first n bytes of text equal prefix ignoring case (text may be shorter: then false).
bool TextStartsNoCase(const char* text, const char* prefix, size_t n);
// Copies at most size - 1 bytes and terminates; what does not fit is cut.
void CopyText(char* dest, const char* src, size_t size);
