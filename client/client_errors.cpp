// The texts of the result codes.
#include <cstdio>

#include "client/client.h"

// ClientErrorTable: the text of each code by its magnitude; 15 and 17 to 22 have none.
const char* const ClientErrorTable[CLIENT_ERROR_CODES] = {
    "Ok",                      //  0 CVP_OK
    "Invalid address",         // -1 CVP_BAD_ADDRESS
    CVP_TEXT_NO_REPLY,         // -2 CVP_NO_REPLY
    "Not authorised",          // -3 CVP_NOT_AUTHORISED
    "Invalid handle",          // -4 CVP_BAD_HANDLE
    CVP_TEXT_NOT_FOUND,        // -5 CVP_NOT_FOUND
    CVP_TEXT_NO_ROOM,          // -6 CVP_NO_ROOM
    CVP_TEXT_TOO_LONG,         // -7 CVP_TOO_LONG
    "Too many connections",    // -8 CVP_TOO_MANY
    "Name exists already",     // -9 CVP_EXISTS
    "Network not installed",   // -10 CVP_NO_NETWORK
    "Network error",           // -11 CVP_NETWORK
    "ozniweb not installed",   // -12 CVP_NOT_INSTALLED
    "Invalid variable name",   // -13 CVP_BAD_NAME
    "Name too long",           // -14 CVP_NAME_TOO_LONG
    nullptr,                   // -15
    CVP_TEXT_BUSY,             // -16 CVP_BUSY
    nullptr,                   // -17
    nullptr,                   // -18
    nullptr,                   // -19 .. -22: the network requests' codes
    nullptr,
    nullptr,
    nullptr,
    "Too many local programs",   // -23 CVP_NO_PROGRAM_ROOM
    "Connection refused",        // -24 CVP_REFUSED
    "Invalid pointer",           // -25 CVP_BAD_POINTER
    "Connection lost",           // -26 CVP_CONNECTION_LOST
};

static char MessageBuffer[64];

const char* ClientErrorText(int16_t code) {
    int magnitude = code < 0 ? -code : code;
    if (code == INT16_MIN || magnitude >= CLIENT_ERROR_CODES || ClientErrorTable[magnitude] == nullptr) {
        snprintf(MessageBuffer, sizeof MessageBuffer, "Invalid error number %d\n", code);
        return MessageBuffer;
    }
    return ClientErrorTable[magnitude];
}
