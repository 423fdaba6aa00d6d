// The machine's state and the purchases that change it.
#include <cstring>

#include "demos/kiosk/vending.h"

// Holds the kiosk's shared record, sets its opening stock and takings, and sells cans from it at
// 50 cents each.
KioskState Kiosk;

void ResetKiosk() {
    memset(&Kiosk, 0, sizeof Kiosk);
    // Three bytes take in the terminating NUL.
    memcpy(Kiosk.vending.status, "OK", 3);
    Kiosk.vending.coke = 3;
    Kiosk.vending.orange = 12;
    Kiosk.vending.sevenUp = 6;
    Kiosk.vending.takingsDollars = 37;
    Kiosk.vending.takingsCents = 50;
    Kiosk.screen = true;
}

bool SellCan(int key) {
    int16_t* stock = key == 'c'   ? &Kiosk.vending.coke
                     : key == 'o' ? &Kiosk.vending.orange
                     : key == '7' ? &Kiosk.vending.sevenUp
                                  : nullptr;
    // An unknown key or an empty slot leaves stock and takings untouched.
    if (stock == nullptr || *stock <= 0) return false;
    --*stock;
    Kiosk.vending.takingsCents += 50;
    // Cents stay below 100, so one carry is enough: 37.50 plus 50 cents becomes 38.00.
    if (Kiosk.vending.takingsCents >= 100) {
        Kiosk.vending.takingsCents -= 100;
        ++Kiosk.vending.takingsDollars;
    }
    return true;
}
