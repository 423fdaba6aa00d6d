// Appending to a fixed buffer: what does not fit is cut, the text stays terminated.
#pragma once
#include <cstddef>
#include <cstring>

struct BoundedText {
    char* buffer;
    size_t size;     // bytes of the buffer, the NUL included
    size_t length;   // characters held

    void Append(const char* text) { AppendBytes(text, strlen(text)); }
    void AppendBytes(const char* text, size_t n) {
        size_t room = size - 1 - length;
        if (n > room) n = room;
        memcpy(buffer + length, text, n);
        length += n;
        buffer[length] = '\0';
    }
};

inline BoundedText StartText(char* buffer, size_t size) {
    buffer[0] = '\0';
    return BoundedText{buffer, size, 0};
}
