// Shared between the DOS service files: the lock, the last error, the drive table and path
// resolution. Not for system code: it sees dos_file.h only.
#pragma once
#include "platform/dos/dos_file.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>

constexpr int DOS_PATH_LIMIT = 260;   // longest DOS path any service accepts; longer is refused
constexpr int DOS_MAX_COMPONENTS = DOS_PATH_LIMIT / 2 + 1;

// Every service runs under one lock: a local program's CGI handler may use files on its
// listener thread while the program's own loop does.
struct DosLock {
    DosLock();
    ~DosLock();
};

void SetDosError(int code);
// The fault armed by DosFailAfter, counted by every file call that it can fail (under DosLock).
bool InjectedFaultFires();

// A handle's host read or write (EINTR repeated). A host I/O error is a critical error: INT 24h
// is asked (AH bit 0 set when writing, AL the drive, 0 = A, DI DOS's code for it) and repeats the
// call while it answers retry (AL = 1); any other answer, or no handler, fails the call with errno
// EIO and the DOS error "fail on INT 24h" set. Other host errors return -1 with errno as it was.
ssize_t HostFileRead(int fd, char drive, void* buffer, size_t n);
ssize_t HostFileWrite(int fd, char drive, const void* buffer, size_t n);
// True when this thread's last host read or write was a critical error that INT 24h failed.
bool CriticalErrorFailed();
void ResetCriticalFault();

// The busy byte behind DosBusyFlag (dos_resident.h).
extern volatile uint8_t DosBusyByte;

// The canonical host directory of a drive ('A'..'Z', either case), nullptr when the drive has no
// mapping or its directory is missing.
const char* DriveHostDir(char letter);
void ResetDrives();    // forgets test mappings
void ResetSearches();  // ends every search
void ResetSpellings(); // forgets the spellings remembered as missing
void ResetHandles();   // closes every handle

// A DOS path split into its components, "." and ".." already resolved inside the drive.
struct DosPath {
    char drive;                                  // 'A'..'Z'
    int count;                                   // 0: the drive's root
    const char* components[DOS_MAX_COMPONENTS];  // point into text
    char text[DOS_PATH_LIMIT + 1];
};
// False for an invalid path (too long, a ":" anywhere but after a leading drive letter, empty);
// the error is set. The drive need not exist.
bool ParseDosPath(const char* path, DosPath* out);

// What the walk knew of a file it found by opening it: the directory's lstat, the last component
// as given, and the file's fstat at the open; `known` only when the walk looked at the directory
// and the name fits. A handle with it may be kept after its close (dos_file.cpp, KeptHandles).
constexpr int KEPT_NAME_SIZE = 64;
struct OpenedIdentity {
    bool known;
    struct stat dir;
    struct stat file;
    char given[KEPT_NAME_SIZE];
};
// True when the two looks at a directory (or file) show the same one, unchanged between them.
bool SameState(const struct stat* a, const struct stat* b);
// True when an entry's times are old enough that a change made now would show in them: a change
// in the same clock step as the times taken could leave them as they were.
bool StateSettled(const struct stat* st);
// The kept handle of the name `given` in the directory `dir` as it now stands, taken back for a
// binary read: its descriptor (*handle its slot), or -1 when there is none or the file changed.
int TakeKeptHandle(const struct stat* dir, const char* given, int* handle);

// ---- Kept files that the host watches (dos_watch.cpp) ----------------------------------------
// A kept handle is taken back without a look at the host when the host tells of every change that
// could make its path lead elsewhere or its bytes differ: one inotify watch on each directory from
// the host's root down to the file, for the name looked up in it (a name created, removed, renamed
// away or over, its attributes changed; the directory itself moved or gone), and one on the file
// itself (written through any of its names, truncated, its attributes changed). The watches send
// SIGIO to the thread that made them as they hear something, and what they heard is read at that
// thread's next open of a kept name. A change made before a client asked for a file has signalled
// that thread before the thread can read the request, since the signal is raised inside the call
// that made the change and taken at the thread's next return from the host; so only that thread
// takes handles back on the watches' word, and others ask the host as before. What the host tells
// nothing of (bytes written through a shared mapping, a file system mounted over a directory of the
// path) is caught by asking the host about a watched handle once in WATCH_ASK_EVERY_MS anyway. The
// watches fall silent after a queue overflow or any read error: every handle is then asked for.
constexpr int WATCH_LEVELS = 24;   // directories from the host's root to a file that can be watched
constexpr int WATCH_KEY_SIZE = DOS_PATH_LIMIT + 2;   // the drive letter and the parsed components
constexpr int WATCH_ASK_EVERY_MS = 1000;
struct WatchChain {
    int levels;
    int8_t slot[WATCH_LEVELS];       // the watch of each directory, from the host's root down
    uint32_t name[WATCH_LEVELS];     // the name looked up in it, folded to lower case and hashed
    int8_t fileSlot;                 // the file's own watch, -1 none yet
    bool failed;                     // a level could not be watched: the chain proves nothing
};
// True when this thread may take handles back on the watches' word; sets the watches up at the
// first call (false for good where the host cannot watch, or where SIGIO has another owner).
bool WatchReady();
// The key of a DOS path as resolution sees it: the drive and the components with "." and ".."
// resolved, spelled as given. False for an invalid path or one too long to be a key.
bool WatchKeyOf(const char* path, char* key);
void WatchChainStart(WatchChain* chain);
// Adds a level: the host directory `dir` watched for the name `name` looked up in it next (above
// the drive's directory: exactly). Marks the chain failed when the watch cannot be made (no watch
// slot, too deep, a host refusal).
void WatchDirectory(WatchChain* chain, const char* dir, const char* name, bool aboveDrive);
// Watches the file at `path` (no link followed); failed as above.
void WatchFile(WatchChain* chain, const char* path);
void ReleaseChain(WatchChain* chain);
// Applies what the watches heard since the last call: each handle whose chain heard of its name,
// its file or a directory of its own changing is no longer trusted.
void WatchHeard();
// Trusts the handle under `key` on the chain's word (the chain's watches pass to the handle).
void TrustHandle(int handle, WatchChain* chain, const char* key);
// How a handle stands for `key`: not trusted under it, trusted, or trusted but due to be asked.
constexpr int WATCH_NOT_TRUSTED = 0;
constexpr int WATCH_TRUSTED = 1;
constexpr int WATCH_DUE = 2;
int HandleTrust(int handle, const char* key);
void HandleAsked(int handle);     // the host was just asked and the handle's file is unchanged
void DistrustHandle(int handle);  // its descriptor closes, or its file is no longer what it was
void DistrustAll();               // a drive was mapped anew
// Closes the watches (the forked copy of the process: their signals go to the parent) and
// forgets every trust; they are set up again at the next use.
void ResetWatches();

// A DOS path found on the host. Components that exist are matched exactly first, else ignoring
// case; components past the first missing one keep the spelling given. Only files and
// directories exist: any other kind of host entry counts as missing.
// The record is large: the services keep one or two in static storage, under DosLock.
struct HostPath {
    char path[PATH_MAX];     // the entry with symbolic links followed: what open and stat use
    char entry[PATH_MAX];    // the directory entry itself (a link, not its target): what delete,
                             // rename and remove directory act on
    bool exists;         // the whole path names an entry
    bool parentExists;   // the directory that would hold the last component exists
    bool isDir;          // exists and is a directory
    bool atRoot;         // the drive's root itself
    char drive;
    OpenedIdentity identity;  // of the file opened by the walk
    int keptHandle;           // the kept handle the walk took back, or -1
};
// False when the path is invalid, its drive does not exist, or it would leave the drive's host
// directory (through a symbolic link); the error is set. A missing entry is not a failure.
// With `opened`, the last component is looked up by opening it with `openFlags` (see
// OpenHostEntry): when that finds a regular file, *opened is its descriptor (still non-blocking)
// and `out` names it; otherwise *opened stays -1 and `out` is filled as without it.
//
// With `watching` (and `opened`), every directory is watched before a name is looked up in it and
// the file as soon as it is open, so that the chain hears of any change after what the walk saw
// (the caller's fstat of the descriptor after the walk tells that the file is still as it was);
// no kept handle is taken back and no spelling remembered as missing is skipped. The chain fails
// where the walk follows a symbolic link (its target's directories are not on the chain).
bool ResolveDosPath(const char* path, HostPath* out, int openFlags = 0, int* opened = nullptr,
                    WatchChain* watching = nullptr);

// The host open of an entry for DOS (no link followed, never waiting on a FIFO): a descriptor
// that may be anything, non-blocking, or -1 with errno. KeepBlocking puts a regular file's
// descriptor opened with `flags` back into blocking mode.
int OpenHostEntry(const char* path, int flags, mode_t mode);
bool KeepBlocking(int fd, int flags);

// Two scratch records (0 and 1) for the service that holds DosLock.
HostPath* ScratchPath(int which);

// The DOS error for a path that does not name an entry: file not found when only the last
// component is missing, path not found otherwise.
int MissingError(const HostPath* p);

// Calls visit(name, isDirHint, ctx) for every entry of a host directory ("." and ".." included)
// without allocating. isDirHint is one of the ENTRY_ kinds below, as the directory reports it.
// False when the directory cannot be read.
constexpr int ENTRY_DIR = 1;
constexpr int ENTRY_FILE = 0;       // a regular file
constexpr int ENTRY_UNKNOWN = -1;   // a symbolic link or an unreported type: the caller stats it
constexpr int ENTRY_OTHER = 2;      // a FIFO, socket or device: no DOS entry at all
bool ForEachEntry(const char* dir, void (*visit)(const char* name, int isDirHint, void* ctx), void* ctx);

// True when a host path (canonical) lies inside the drive's canonical directory `root`.
bool InsideRoot(const char* root, const char* path);

// Bounded copy: at most size - 1 bytes and the NUL; true when everything fit.
bool CopyText(char* out, int size, const char* text);
