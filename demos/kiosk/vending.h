// The vending machine "Main Lobby" that kiosk plays: its state, the data file that may set it,
// the web page it answers "/cgi-bin/kiosk" with, the purchases at the keyboard and its screen.
//
// All the program's state is one record, Kiosk; ResetKiosk puts it back to the defaults.
#pragma once
#include <cstdint>

constexpr const char* KIOSK_CGI_NAME = "/cgi-bin/kiosk";
constexpr const char* VENDING_MACHINE = "Main Lobby";    // the machine's name and its data file section
constexpr const char* VENDING_DATA_FILE = "vending.dat"; // in the current directory, read only
constexpr int VENDING_STATUS_SIZE = 12;   // 11 characters: a longer status from the file is cut
constexpr int VENDING_ACTION_SIZE = 12;   // 11 characters: a longer action value is cut
constexpr int VENDING_LINE_SIZE = 80;     // the data file is read 79 characters at a time
constexpr int PAGE_BUFFER_SIZE = 2048;    // the page; what does not fit is cut

struct VendingState {
    char status[VENDING_STATUS_SIZE];   // "OK", "Suspended", or any text from the data file
    int16_t coke;
    int16_t orange;
    int16_t sevenUp;
    int16_t takingsDollars;
    int16_t takingsCents;               // 0..99
};

struct KioskState {
    VendingState vending;
    bool screen;      // the screen is drawn at start and after web actions (cleared by -n)
    bool changed;     // a web action changed the status since the screen was last drawn
    bool siteStyle;   // the page in the site's look (site_style = on in the installation's ozni.cfg)
    // The page of the last query. It stays untouched until the next query, since the server
    // sends it in a later pass.
    char pageBuffer[PAGE_BUFFER_SIZE];
    int pageLength;
};

extern KioskState Kiosk;
void ResetKiosk();   // the defaults: "OK", Coke 3, Orange 12, 7-Up 6, $37.50; screen on, plain page

// Reads site_style from "ozni.cfg" in the current directory, as the server reads its keys there:
// "on" (any case) gives the page the site's stylesheet, viewport and navigation; any other value,
// no such key or no file leaves the plain page.
void ReadSiteStyle();

// Reads VENDING_DATA_FILE: the lines of the first section whose name begins with `section` set
// the status, the stock and the takings' dollars. A missing file leaves the state as it is.
void LoadVendingData(const char* section);

// Answers one query of KIOSK_CGI_NAME: "ACTION=" (any case) and a value that suspends or resumes
// the machine, answered with the page (plain, or in the site's look); anything else with the CGI
// error page "Invalid keyword".
void HandleAction(const char* query);

// A purchase at the keyboard: 'c', 'o' or '7' sells a can of Coke, Orange or 7-Up when one is left
// (50 cents each), whatever the status. True when a can was sold.
bool SellCan(int key);

void DrawVendingScreen();
