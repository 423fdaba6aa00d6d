// The console keyboard (BIOS INT 16h).
//
// The keyboard is standard input. On a terminal it is put into raw, no-echo mode while the
// keyboard is open and restored when it is closed (also at exit). From a pipe or a file every byte
// is one key; end of input means no further keys. Esc is byte 27. SIGINT and SIGTERM count as an
// Esc key press (and end a halt at once). Standard input is read only while the keyboard is open;
// injected keys and the signals' Esc count at any time. While open and before end of input, the
// keyboard's descriptor is watched by the idle wait (HaltWatchFd), so a key press ends a halt.
#pragma once

constexpr int KEY_ESC = 27;

void KeyboardOpen();    // raw mode on a terminal; installs the SIGINT/SIGTERM handlers
void KeyboardClose();   // restores the terminal

// True when a key is waiting (does not block).
bool BiosKeyAvailable();
// The next key, 0..255; -1 when none is waiting. Never blocks.
int BiosReadKey();

// Host descriptor of the keyboard, or -1 at end of input (for the idle wait).
int KeyboardHostFd();

// ---- Test interface -------------------------------------------------------------------------
// Queues keys as if typed (used by tests instead of standard input).
void KeyboardInject(const char* keys);
