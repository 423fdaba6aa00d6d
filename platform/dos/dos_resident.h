// DOS residency services (INT 21h): the DOS busy byte, the disk transfer address, and terminate
// and stay resident; and the directory where a resident program keeps its run-time files.
//
// On the host the busy byte is set while a DOS service of this platform runs. The find services
// take their result record explicitly, so the disk transfer address is only kept: what a program
// sets is what it gets back, and a slice can save and restore the foreground program's.
//
// Terminate and stay resident on the host: the process detaches from the shell (which sees the
// exit code once the program is resident), writes its pid to $OZNI_RUNDIR/ozniweb.pid and runs the
// machine loop (machine_loop.h) as the stand-in for whatever program runs in the foreground.
// OZNI_NODETACH=1 keeps it attached to the shell (service managers, tests). SIGINT and SIGTERM end
// the resident program: the pid file is removed and the process exits with status 0.
#pragma once
#include <cstdint>

// The address of the busy byte (InDOS, AH=34h): not 0 while DOS is inside a service, when a
// resident program must not call DOS.
volatile uint8_t* DosBusyFlag();

// The disk transfer address (AH=2Fh, AH=1Ah), and the program's own default one (offset 0080h of
// its PSP, which holds DOS_DTA_SIZE bytes).
constexpr int DOS_DTA_SIZE = 128;
void* DosGetDta();
void DosSetDta(void* dta);
void* DosProgramDta();

// Terminate and stay resident (AH=31h) with the exit code the shell sees, keeping `paragraphs`
// of memory (on the host the whole process stays). Does not return.
[[noreturn]] void DosKeepResident(uint8_t exitCode, uint16_t paragraphs);

// The run-time directory: OZNI_RUNDIR, else $XDG_RUNTIME_DIR/ozni, else /tmp/ozni-<uid>; created
// with mode 0700 when missing. False when it is not a directory of this user (or does not fit).
constexpr int DOS_RUNDIR_MAX = 256;
bool DosRunDir(char* out, int size);
