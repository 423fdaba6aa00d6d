// The box lines, each written as a left character, 77 repeated ones and a right character.
#include "demos/common/screen_box.h"

#include <cstdio>
#include <cstdlib>

#include "client/client.h"

namespace {

// Code page 437's double-line box characters.
constexpr uint8_t BOX_TOP_LEFT = 0xC9;
constexpr uint8_t BOX_TOP_RIGHT = 0xBB;
constexpr uint8_t BOX_BOTTOM_LEFT = 0xC8;
constexpr uint8_t BOX_BOTTOM_RIGHT = 0xBC;
constexpr uint8_t BOX_HORIZONTAL = 0xCD;
constexpr uint8_t BOX_VERTICAL = 0xBA;

// ScreenPutChar leaves the cursor where it was, so each of the three parts needs its own
// ScreenGoto: the left character at column 0, the middle from 1 to 77, the right at 78. Column 79
// of the screen is not written.
void BoxLine(int row, uint8_t left, uint8_t middle, uint8_t right, uint8_t attribute) {
    ScreenGoto(0, row);
    ScreenPutChar(left, attribute, 1);
    ScreenGoto(1, row);
    ScreenPutChar(middle, attribute, BOX_WIDTH - 2);
    ScreenGoto(BOX_WIDTH - 1, row);
    ScreenPutChar(right, attribute, 1);
}

// The demonstration draws on the terminal's alternate screen, so that when the program ends the
// shell's own lines are there again as they were, the prompt below them and not inside the frame.
bool OnAlternateScreen;

void LeaveAlternateScreen() {
    fputs("\x1b[?1049l", stdout);
    fflush(stdout);
}

void EnterAlternateScreen() {
    if (OnAlternateScreen) return;
    OnAlternateScreen = true;
    fputs("\x1b[?1049h", stdout);
    atexit(LeaveAlternateScreen);
}

}  // namespace

void DrawBoxTop(int row, uint8_t attribute) {
    BoxLine(row, BOX_TOP_LEFT, BOX_HORIZONTAL, BOX_TOP_RIGHT, attribute);
}

// The spaces overwrite whatever columns 1 to 77 of the row held, so text inside the box has to be
// written after its side line.
void DrawBoxSide(int row, uint8_t attribute) {
    BoxLine(row, BOX_VERTICAL, ' ', BOX_VERTICAL, attribute);
}

void DrawBoxBottom(int row, uint8_t attribute) {
    BoxLine(row, BOX_BOTTOM_LEFT, BOX_HORIZONTAL, BOX_BOTTOM_RIGHT, attribute);
}

void DrawDemoScreen(const char* title, int titleColumn, uint8_t attribute) {
    EnterAlternateScreen();
    ScreenClear();
    DrawBoxTop(0, attribute);
    DrawBoxSide(1, attribute);
    ScreenText(titleColumn, 1, title, attribute);
    DrawBoxBottom(2, attribute);
    DrawBoxTop(3, attribute);
    for (int row = 4; row <= 23; ++row) DrawBoxSide(row, attribute);
    DrawBoxBottom(24, attribute);
    ScreenGoto(1, 1);
    ScreenText(30, 24, "  Press ESC to exit  ", attribute);
}
