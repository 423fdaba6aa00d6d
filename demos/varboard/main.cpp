// varboard: creates VARBOARD_INPUT, VARBOARD_OUTPUT and VARBOARD_BEEP in the resident server,
// counts in the output once a second, beeps at the input's frequency while the beep is "ON", and
// shows all three until Esc, which deletes them.
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "demos/varboard/board.h"
#include "platform/bios/keyboard.h"
#include "platform/bios/speaker.h"

namespace {

constexpr uint16_t HALF_PASS_MS = 500;

// The three variables with their first values, in the order they are created and deleted.
struct BoardVariable {
    const char* name;
    const char* value;
};
constexpr BoardVariable BOARD_VARIABLES[] = {
    {VARBOARD_INPUT, "440"},
    {VARBOARD_OUTPUT, ""},
    {VARBOARD_BEEP, "OFF"},
};

// A failed read keeps the buffer's previous content.
void Fetch(const char* name, char* buffer) {
    int16_t result = ClientGet(0, name, buffer, BOARD_VALUE_SIZE);
    if (result != CVP_OK) printf("Failed to get %s, %s\n", name, ClientErrorText(result));
}

// One pass: read the inputs, sound the tone, publish and show the counter, then the second's wait
// with the tone in its first half.
void Pass() {
    Fetch(VARBOARD_INPUT, Board.input);
    Fetch(VARBOARD_BEEP, Board.beep);
    if (strcmp(Board.beep, "ON") == 0) SpeakerTone(BoardFrequency());
    snprintf(Board.output, sizeof Board.output, "%d", Board.n);
    StepCounter();
    int16_t result = ClientSet(0, VARBOARD_OUTPUT, Board.output);
    if (result != CVP_OK) printf("Failed to set %s, %s\n", VARBOARD_OUTPUT, ClientErrorText(result));
    ShowBoardValues();
    BiosDelay(HALF_PASS_MS);
    SpeakerOff();
    BiosDelay(HALF_PASS_MS);
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);   // the console shows each line as it is written
    printf("Control Variable server Demonstration\n");
    printf("Press ESC to quit\n");
    ResetBoard();
    // The first variable that cannot be created ends the program; those before it stay.
    for (const BoardVariable& v : BOARD_VARIABLES) {
        int16_t result = ClientCreate(v.name, v.value);
        if (result != CVP_OK) {
            printf("Failed to create %s, %s\n", v.name, ClientErrorText(result));
            return 1;
        }
    }
    KeyboardOpen();
    DrawBoardScreen();
    // The keyboard is looked at once a pass; a key that is not Esc is read and ignored.
    while (!(BiosKeyAvailable() && BiosReadKey() == KEY_ESC)) Pass();
    for (const BoardVariable& v : BOARD_VARIABLES) ClientDelete(v.name);
    KeyboardClose();
    return 0;
}
