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
// with mode 0700 when missing, and an existing one is never changed. It is refused when it is no
// directory, belongs to another user, or others may write into it without the sticky bit (they
// could put their own socket or pid file in its place). DosRunDirCheck gives the reason
// (DOS_RUNDIR_OK when fit) and leaves the name in `out` in every case it fits; DosRunDir is the
// same as a yes or no. DosRunDirName only names it, making and checking nothing, as a local
// program does to find its server's socket there; false when the name does not fit `size`.
constexpr int DOS_RUNDIR_MAX = 256;
constexpr int DOS_RUNDIR_OK = 0;
constexpr int DOS_RUNDIR_TOO_LONG = 1;
constexpr int DOS_RUNDIR_NOT_MADE = 2;
constexpr int DOS_RUNDIR_NOT_DIRECTORY = 3;
constexpr int DOS_RUNDIR_OTHER_OWNER = 4;
constexpr int DOS_RUNDIR_OPEN_TO_OTHERS = 5;
int DosRunDirCheck(char* out, int size);
bool DosRunDir(char* out, int size);
bool DosRunDirName(char* out, int size);

// The resident copy already installed (the multiplex interrupt's installation check): the process
// id of a server that answers on the run-time directory's local program socket, 0 when none does.
// Looks only; creates and changes nothing.
long DosResidentCopy();
