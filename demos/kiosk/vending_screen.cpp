// The kiosk's text screen: the title box, the main box, the state and the buying line.
#include <cctype>
#include <cstdio>

#include "client/client.h"
#include "demos/common/screen_box.h"
#include "demos/kiosk/vending.h"

namespace {

constexpr uint8_t FRAME_ATTRIBUTE = 15;
constexpr uint8_t TEXT_ATTRIBUTE = 7;
constexpr int TEXT_COLUMN = 10;
constexpr int SCREEN_LINE_SIZE = 80;

bool IsOkIgnoringCase(const char* status) {
    return toupper(static_cast<unsigned char>(status[0])) == 'O' &&
           toupper(static_cast<unsigned char>(status[1])) == 'K' && status[2] == '\0';
}

}  // namespace

void DrawVendingScreen() {
    const VendingState& v = Kiosk.vending;
    DrawDemoScreen("CGI vending demonstration program", 20, FRAME_ATTRIBUTE);

    char line[SCREEN_LINE_SIZE];
    snprintf(line, sizeof line, "Status: %s", v.status);
    ScreenText(TEXT_COLUMN, 8, line, TEXT_ATTRIBUTE);
    snprintf(line, sizeof line, "Orange: %d", v.orange);
    ScreenText(TEXT_COLUMN, 10, line, TEXT_ATTRIBUTE);
    snprintf(line, sizeof line, "Coke:   %d", v.coke);
    ScreenText(TEXT_COLUMN, 12, line, TEXT_ATTRIBUTE);
    snprintf(line, sizeof line, "7-Up:   %d", v.sevenUp);
    ScreenText(TEXT_COLUMN, 14, line, TEXT_ATTRIBUTE);
    // Only a working machine offers the purchases (they are taken whatever the status).
    if (IsOkIgnoringCase(v.status)) {
        ScreenText(TEXT_COLUMN, 20, "Buy: Coke (c), Orange (o) 7-Up (7)", TEXT_ATTRIBUTE);
        ScreenGoto(TEXT_COLUMN, 21);
    }
}
