// The text pieces of a mail: lines of a text, a program's text cut at its line end, the date
// line's text, the attachment's name, base64.
#include <cstdio>
#include <cstring>

#include "server/core/clocks.h"
#include "server/mail/mail.h"
#include "server/mail/mail_work.h"

size_t TextLineLength(const char* text) { return strcspn(text, "\r\n"); }

void CopyTextPart(char* destination, const char* text, size_t n) {
    memcpy(destination, text, n);
    destination[n] = '\0';
}

const char* NextTextLine(const char* text, char* destination, int maximum) {
    int n = 0;
    while (*text != '\0' && *text != '\r' && *text != '\n' && n < maximum - 1) destination[n++] = *text++;
    destination[n] = '\0';
    if (*text == '\r') text++;
    if (*text == '\n') text++;
    return text;
}

void MailDate(char* destination, int size) {
    static const char* const DAY_NAMES[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const MONTH_NAMES[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    CalendarTime t;
    GetCalendarTime(&t);
    // DOS gives day 0..6 and month 1..12; the names are looked up only inside their tables.
    const char* day = t.wday >= 0 && t.wday < 7 ? DAY_NAMES[t.wday] : "???";
    const char* month = t.mon >= 0 && t.mon < 12 ? MONTH_NAMES[t.mon] : "???";
    snprintf(destination, static_cast<size_t>(size), "%s, %.2d %s %02d %02d:%02d:%02d %.3s", day, t.mday,
             month, t.year + 1900, t.hour, t.min, t.sec, "GMT");
}

void QuotedBaseName(const char* path, char* destination, int size) {
    if (size <= 0) return;
    // A backslash inside a quoted MIME parameter quotes the character after it, so the directory
    // part cannot simply stay: "C:\attach.bin" would read as "C:attach.bin". Mail readers want
    // the file's own name anyway.
    const char* name = path;
    for (const char* p = path; *p != '\0'; p++)
        if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
    int n = 0;
    for (; *name != '\0'; name++) {
        int need = *name == '"' ? 2 : 1;
        if (n + need > size - 1) break;
        if (*name == '"') destination[n++] = '\\';
        destination[n++] = *name;
    }
    destination[n] = '\0';
}

int Base64Encode(const uint8_t* input, int length, char* output, int outputSize) {
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (outputSize <= 0) return 0;
    int o = 0;
    // Three bytes give four characters; a last group of one or two bytes is padded with "=".
    for (int i = 0; i < length && o + 4 < outputSize; i += 3) {
        uint32_t group = static_cast<uint32_t>(input[i]) << 16;
        if (i + 1 < length) group |= static_cast<uint32_t>(input[i + 1]) << 8;
        if (i + 2 < length) group |= input[i + 2];
        output[o] = ALPHABET[group >> 18 & 63];
        output[o + 1] = ALPHABET[group >> 12 & 63];
        output[o + 2] = i + 1 < length ? ALPHABET[group >> 6 & 63] : '=';
        output[o + 3] = i + 2 < length ? ALPHABET[group & 63] : '=';
        o += 4;
    }
    output[o] = '\0';
    return o;
}
