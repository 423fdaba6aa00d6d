// The text screen over ANSI escape sequences.
#include <cstdio>

#include "client/client.h"

// Code page 437 above 127 as Unicode, by byte - 0x80.
static const uint16_t CodePage437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 0xD8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 0xE8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
};

// The PC's colour numbers (blue 1, green 2, red 4) as ANSI's (red 1, green 2, blue 4).
static const uint8_t AnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

static int CursorColumn;
static int CursorRow;

// ch as UTF-8 (a control character is shown as a space).
static void PutGlyph(uint8_t ch) {
    if (ch < 0x80) {
        fputc(ch < 0x20 || ch == 0x7F ? ' ' : ch, stdout);
        return;
    }
    unsigned u = CodePage437[ch - 0x80];
    if (u < 0x800) {
        fputc(0xC0 | (u >> 6), stdout);
    } else {
        fputc(0xE0 | (u >> 12), stdout);
        fputc(0x80 | ((u >> 6) & 0x3F), stdout);
    }
    fputc(0x80 | (u & 0x3F), stdout);
}

void ScreenGoto(int column, int row) {
    CursorColumn = column;
    CursorRow = row;
    printf("\x1b[%d;%dH", row + 1, column + 1);
    fflush(stdout);
}

void ScreenPutChar(uint8_t ch, uint8_t attribute, int count) {
    // Foreground and background with the bright bit as the bold/bright form; afterwards the
    // default colours, and the cursor back where it was.
    int foreground = AnsiColour[attribute & 7] + ((attribute & 8) ? 90 : 30);
    int background = AnsiColour[(attribute >> 4) & 7] + 40;
    printf("\x1b[%d;%dm", foreground, background);
    for (int i = 0; i < count && CursorColumn + i < 80; ++i) PutGlyph(ch);
    printf("\x1b[0m\x1b[%d;%dH", CursorRow + 1, CursorColumn + 1);
    fflush(stdout);
}

void ScreenText(int column, int row, const char* text, uint8_t attribute) {
    for (int i = 0; text[i] != '\0'; ++i) {
        ScreenGoto(column + i, row);
        ScreenPutChar(static_cast<uint8_t>(text[i]), attribute, 1);
    }
}

void ScreenClear() {
    // Scrolling every line off the screen, as the machine does it.
    ScreenGoto(0, 24);
    for (int i = 0; i < 25; ++i) fputc('\n', stdout);
    fflush(stdout);
}
