// The variable board: three control variables of the resident server, two set from outside (a
// tone frequency and whether the speaker beeps) and one this program counts in, shown on a screen.
//
// All the program's state is one record, Board; ResetBoard puts it back to the start.
#pragma once
#include <cstdint>

// The board's variables, by the names remvar drives them with on another system too.
constexpr const char* VARBOARD_INPUT = "VARBOARD_INPUT";     // tone frequency in hertz, set from outside
constexpr const char* VARBOARD_OUTPUT = "VARBOARD_OUTPUT";   // the counter, set by this program
constexpr const char* VARBOARD_BEEP = "VARBOARD_BEEP";       // exactly "ON" beeps, set from outside
constexpr int BOARD_VALUE_SIZE = 128;   // each value read back
constexpr int BOARD_LINE_SIZE = 80;     // one line of the display
constexpr int BOARD_OUTPUT_SIZE = 8;    // the counter as text
constexpr int16_t BOARD_TOP = 256;
constexpr int16_t BOARD_STEP = 8;

struct BoardState {
    int16_t n;          // the counter, 0..256
    bool rising;
    char input[BOARD_VALUE_SIZE];
    char beep[BOARD_VALUE_SIZE];
    char output[BOARD_OUTPUT_SIZE];
};

extern BoardState Board;
void ResetBoard();   // n 0, rising, empty values

// One step of the counter: up by 8 to 256, which is held for one more step, down by 8 to 0, held
// again. From the start the values are 0, 8, ..., 256, 256, 248, ..., 0, 0, 8, ... (66 a cycle).
void StepCounter();

// The tone the input asks for: its leading decimal number, low 16 bits.
uint16_t BoardFrequency();

void DrawBoardScreen();
void ShowBoardValues();
