// remvar <remote system address>: drives the variable board of another system through the local
// resident server. b toggles its beeper, + and - change its pitch; its counter is printed once a
// second. Errors are printed with their numbers.
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "demos/varboard/board.h"   // the board's variable names
#include "platform/bios/keyboard.h"
#include "platform/bios/speaker.h"

namespace {

constexpr int16_t PITCH_LOW = 1024;    // the start, and the pitch "-" does not go below
constexpr int16_t PITCH_HIGH = 4096;   // "+" raises a pitch below this one only
constexpr int VALUE_SIZE = 128;
constexpr uint16_t PASS_MS = 1000;

// The program's state: the handle of the remote system, the beep and pitch it was last sent,
// and the last counter value read back.
struct RemoteState {
    int16_t handle;
    char beep[4];     // "ON" or "OFF"
    int16_t pitch;
    char pitchText[8];
    char output[VALUE_SIZE];
};

RemoteState Remote;

void Send(const char* name, const char* value) {
    int16_t result = ClientSet(Remote.handle, name, value);
    if (result != CVP_OK) printf("Failed to set %s, error code %d\n", name, result);
}

void SendPitch() {
    snprintf(Remote.pitchText, sizeof Remote.pitchText, "%d", Remote.pitch);
    Send(VARBOARD_INPUT, Remote.pitchText);
}

// One key: false for Esc. "+" raises the pitch by half, "-" lowers it by half, within their
// bounds; "b" or "B" turns the beeper over.
bool TakeKey(int key) {
    switch (key) {
        case KEY_ESC:
            return false;
        case '+':
            if (Remote.pitch < PITCH_HIGH) {
                Remote.pitch = static_cast<int16_t>(Remote.pitch + Remote.pitch / 2);
                SendPitch();
            }
            break;
        case '-':
            if (Remote.pitch > PITCH_LOW) {
                Remote.pitch = static_cast<int16_t>(Remote.pitch - Remote.pitch / 2);
                SendPitch();
            }
            break;
        case 'b':
        case 'B':
            snprintf(Remote.beep, sizeof Remote.beep, "%s", strcmp(Remote.beep, "ON") == 0 ? "OFF" : "ON");
            Send(VARBOARD_BEEP, Remote.beep);
            break;
        default:
            break;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);   // the console shows each line as it is written
    printf("Control Variable client demonstration\n\n");
    printf("Press ESC to quit\n");
    printf("Press b to toggle the beeper\n");
    printf("Press + and - to change the pitch of the beep\n\n");
    if (argc < 2) {
        printf("Usage: remvar <remote system address>\n");
        return 1;
    }
    Remote.handle = ClientOpen(argv[1], 0);
    if (Remote.handle < 0) {
        printf("Failed to open connection, error %d\n", Remote.handle);
        return 1;
    }
    snprintf(Remote.beep, sizeof Remote.beep, "ON");
    Send(VARBOARD_BEEP, Remote.beep);
    Remote.pitch = PITCH_LOW;
    SendPitch();
    KeyboardOpen();
    for (;;) {
        if (BiosKeyAvailable() && !TakeKey(BiosReadKey())) {
            ClientClose(Remote.handle);
            KeyboardClose();
            return 0;
        }
        // A failed read keeps the last value.
        int16_t result = ClientGet(Remote.handle, VARBOARD_OUTPUT, Remote.output, sizeof Remote.output);
        if (result != CVP_OK) printf("Failed to get %s, error code %d\n", VARBOARD_OUTPUT, result);
        printf("%s: %s\n", VARBOARD_OUTPUT, Remote.output);
        BiosDelay(PASS_MS);
    }
}
