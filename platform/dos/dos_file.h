// DOS file and directory services (INT 21h) and the C runtime's text streams over them.
//
// Drive letters map to host directories: OZNI_DRIVE_<LETTER>=<host directory>. When OZNI_DRIVE_C
// is unset, C: is the working directory the program was started in. A drive without a mapping
// does not exist. The DOS current directory is C:\.
//
// Path forms: "X:\A\B", "\A\B" (drive C:), "A\B" (relative to the current directory). "/" is a
// separator like "\". A ":" anywhere but after a leading drive letter makes the path invalid.
// Names are matched without regard to case: each component exactly first, else the first entry of
// its directory that equals it ignoring case. New files and directories get the spelling given.
// "." and ".." resolve inside the drive; ".." at a drive's root stays there. No path leaves its
// drive's directory: that is the file-access boundary of the whole system.
//
// DOS semantics are kept where the host's differ: rename never replaces an existing file, delete
// removes files only, a directory is removed only when empty, text streams read CR LF as LF.
//
// Handles come from a fixed table of DOS_MAX_FILES entries; nothing is allocated.
#pragma once
#include <cstdint>

constexpr int DOS_PATH_MAX = 64;     // DOS path buffers: 63 characters and the NUL
constexpr int DOS_MAX_FILES = 16;    // open handles at once

// Open modes.
constexpr int DOS_READ = 0;
constexpr int DOS_WRITE = 1;
constexpr int DOS_READWRITE = 2;
constexpr int DOS_TEXT = 0x100;      // or-ed into the mode: CR LF reads as LF

// DOS error codes left by a failing call (DosLastError).
constexpr int DOS_ERR_INVALID_FUNCTION = 1;   // a seek origin or position DOS cannot take
constexpr int DOS_ERR_FILE_NOT_FOUND = 2;
constexpr int DOS_ERR_PATH_NOT_FOUND = 3;
constexpr int DOS_ERR_TOO_MANY_OPEN = 4;
constexpr int DOS_ERR_ACCESS_DENIED = 5;
constexpr int DOS_ERR_INVALID_HANDLE = 6;
constexpr int DOS_ERR_INVALID_DRIVE = 15;
constexpr int DOS_ERR_NOT_SAME_DEVICE = 17;   // rename across drives
constexpr int DOS_ERR_NO_MORE_FILES = 18;
constexpr int DOS_ERR_FILE_EXISTS = 80;
constexpr int DOS_ERR_FAIL_ON_INT24 = 83;     // a critical error that the INT 24h handler failed
int DosLastError();

// Seek origins.
constexpr int DOS_SEEK_SET = 0;
constexpr int DOS_SEEK_CUR = 1;
constexpr int DOS_SEEK_END = 2;

// Handles are 0 .. DOS_MAX_FILES - 1; -1 means failure.
int DosOpen(const char* path, int mode);
int DosCreate(const char* path);                         // create or truncate, read/write
int32_t DosRead(int handle, void* buffer, uint16_t count);    // bytes read, 0 at end, -1 error
int32_t DosWrite(int handle, const void* buffer, uint16_t count);  // bytes written, -1 error
int32_t DosSeek(int handle, int32_t offset, int origin);  // new position, -1 error
int DosClose(int handle);            // 0; -1 for a bad handle or a failed close (handle freed)

// A line of a text stream, like fgets: at most size - 1 bytes, the LF included when it fits;
// the rest of a longer line is returned by the next call. Returns false at end of file or error.
bool DosGets(int handle, char* line, int size);
// True when the last read of this handle failed (not merely reached the end).
bool DosStreamError(int handle);

bool DosDelete(const char* path);                       // files only
bool DosRename(const char* from, const char* to);       // never replaces an existing file
bool DosMakeDir(const char* path);
bool DosRemoveDir(const char* path);                    // only when empty
bool DosExists(const char* path);                       // file or directory

// Find first / next: entries of one directory sorted by name, "." and ".." included except at
// a drive root. The pattern is a directory followed by a DOS wildcard name ("C:\WEB\*.*").
constexpr uint8_t DOS_ATTR_DIRECTORY = 0x10;
struct DosFindData {
    char name[13 + 243];     // host names can be longer than 8.3; cut at the buffer
    uint8_t attributes;      // DOS_ATTR_DIRECTORY for directories
    uint32_t size;
    uint16_t date;           // DOS packed date: (year-1980)<<9 | month<<5 | day
    uint16_t time;           // DOS packed time: hour<<11 | minute<<5 | second/2
    // Search state, private to the platform.
    int16_t slot;
    uint32_t next;
};
bool DosFindFirst(const char* pattern, uint8_t attributes, DosFindData* found);
bool DosFindNext(DosFindData* found);
void DosFindClose(DosFindData* found);   // ends a search early

// True name: drive letter, ":\", the components upper-cased with "." and ".." resolved; no
// existence check. Returns false for an invalid path.
bool DosTrueName(const char* path, char* out, int size);

bool DosDriveExists(char letter);
// Free bytes of the drive's host directory; false when the drive does not exist.
bool DosFreeSpace(char letter, uint64_t* freeBytes);

// ---- Test interface -------------------------------------------------------------------------
// Maps a drive letter to a host directory (nullptr removes the mapping); overrides OZNI_DRIVE_*.
void DosMapDrive(char letter, const char* hostDir);
// Closes every handle and search and forgets test mappings (back to the environment's drives).
void DosReset();
// Caps the free space DosFreeSpace reports for the drive at `bytes`, as a fuller disk would give
// (writes are not limited; UINT64_MAX caps nothing); until DosReset.
void DosLimitFreeSpace(char letter, uint64_t bytes);
// Makes the Nth next file call (open, create, read, DosGets, write, close, delete, rename) fail
// with access denied; the fault fires once. 0 disables.
void DosFailAfter(int calls);
// Makes the Nth next host read or write of a file meet an I/O error (a critical error); the
// fault fires once. 0 disables.
void DosCriticalFaultAfter(int calls);
// Opens since DosReset that took a kept handle back on the host's word that nothing changed,
// with no host call, so that a test can tell that the host's watches were in force.
int DosOpensUnasked();
// Handles open and searches running, so that a test can check the tables are back to free.
int DosOpenHandles();
int DosActiveSearches();
