// The board's state, its counter and its screen.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "demos/common/screen_box.h"
#include "demos/varboard/board.h"
#include "net/ascii_text.h"

namespace {

constexpr uint8_t FRAME_ATTRIBUTE = 15;
constexpr uint8_t VALUE_ATTRIBUTE = 7;
constexpr int TEXT_COLUMN = 10;

// One value line at the text column, cut to the line buffer (the screen is narrower still).
__attribute__((format(printf, 2, 3))) void ShowLine(int row, const char* format, ...) {
    char line[BOARD_LINE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    ScreenText(TEXT_COLUMN, row, line, VALUE_ATTRIBUTE);
}

}  // namespace

BoardState Board;

void ResetBoard() {
    memset(&Board, 0, sizeof Board);
    Board.rising = true;
}

void StepCounter() {
    if (Board.rising) {
        if (Board.n < BOARD_TOP) {
            Board.n += BOARD_STEP;
        } else {
            Board.rising = false;
        }
    } else {
        if (Board.n > 0) {
            Board.n -= BOARD_STEP;
        } else {
            Board.rising = true;
        }
    }
}

uint16_t BoardFrequency() { return static_cast<uint16_t>(AsciiSignedNumber(Board.input)); }

void DrawBoardScreen() {
    DrawDemoScreen("CVP demonstration program", 24, FRAME_ATTRIBUTE);
    ScreenText(TEXT_COLUMN, 6, "Input Control Variables received from browser:", FRAME_ATTRIBUTE);
    ScreenText(TEXT_COLUMN, 14, "Output Control Variables generated locally:", FRAME_ATTRIBUTE);
}

void ShowBoardValues() {
    // The trailing spaces blank out the tail of a longer previous value.
    ShowLine(8, "%s: %s ", VARBOARD_BEEP, Board.beep);
    ShowLine(10, "%s: %s   ", VARBOARD_INPUT, Board.input);
    ShowLine(16, "%s: %s  ", VARBOARD_OUTPUT, Board.output);
}
