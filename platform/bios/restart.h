// The restart entry at FFFF:0000 (a restart through the BIOS).
//
// On the host a restart executes the server program again, in the same process, with the same
// arguments (argument 0 as the host gave it) and the same environment. Every socket and file the
// program opened is closed first, so the new run finds its ports and files free; the console
// (standard input, output and error) stays, and the keyboard is put back as it was found before
// the program opened it. Buffered console output is written out first.
#pragma once

// Does not return. When the host cannot execute the program again, the reason goes to standard
// error and the process ends with status 1 (a machine that fails its reset stops).
[[noreturn]] void BiosRestart();
