// kiosk [-n]: a drinks vending machine, "Main Lobby", that answers "/cgi-bin/kiosk" through the
// resident server and sells cans at the keyboard. -n: no screen at start or after web actions.
// With site_style = on in the installation's ozni.cfg its page wears the site's look.
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "demos/kiosk/vending.h"
#include "platform/bios/keyboard.h"

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);   // the console shows each line as it is written
    printf("CGI vending demonstration program\n");
    ResetKiosk();
    if (argc > 1 && strcmp(argv[1], "-n") == 0) Kiosk.screen = false;
    if (ClientCgiAttach(KIOSK_CGI_NAME) != 0) {
        printf("Ozni Brantor not running\n");
        return 1;
    }
    LoadVendingData(VENDING_MACHINE);
    ReadSiteStyle();
    KeyboardOpen();
    if (Kiosk.screen) DrawVendingScreen();
    for (;;) {
        // A key: Esc ends the program, a purchase redraws the screen even under -n.
        if (BiosKeyAvailable()) {
            int key = BiosReadKey();
            if (key == KEY_ESC) {
                ClientCgiUnregister(KIOSK_CGI_NAME);
                KeyboardClose();
                return 0;
            }
            if (SellCan(key)) DrawVendingScreen();
        }
        // A query from a browser, answered at once.
        if (const char* query = ClientCgiPoll()) {
            HandleAction(query);
            if (Kiosk.changed) {
                if (Kiosk.screen) DrawVendingScreen();
                Kiosk.changed = false;
            }
        }
        // Where the machine would go round again at once, the host sleeps until a key or a tick.
        ClientWaitEvent();
    }
}
