// The double-line box the demonstration screens are framed with: 79 characters wide from column
// 0, in code page 437's box characters (corner, 77 bars, corner; bar, 77 spaces, bar).
#pragma once
#include <cstdint>

constexpr int BOX_WIDTH = 79;

void DrawBoxTop(int row, uint8_t attribute);
void DrawBoxSide(int row, uint8_t attribute);
void DrawBoxBottom(int row, uint8_t attribute);

// A demonstration program's screen: cleared, a title box over rows 0 to 2 with the title at the
// column given, a box over rows 3 to 24 with "Press ESC to exit" in its bottom line, the cursor
// at 1,1. The first one switches to the terminal's alternate screen, which the program's end
// leaves, so the terminal shows again what it showed before.
void DrawDemoScreen(const char* title, int titleColumn, uint8_t attribute);
