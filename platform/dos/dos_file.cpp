// DOS file handles: open, create, read (binary and text), DosGets, write, seek, close; the last
// error, the services' lock, fault injection and the reset for tests.
#include "platform/dos/dos_internal.h"
#include "platform/dos/dos_host_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The read-ahead of a handle stands in for DOS's disk buffers: a reader that takes a file 1024
// bytes at a time (the web server) costs one host read per 16 KiB, a seek that stays inside what
// was read costs none, and a short read marks the end so that no read is spent to find it.
// Only the slots in use touch their buffer, so the memory that counts is one buffer per open file.
constexpr int READ_BUFFER = 16384;

struct FileHandle {
    bool used;
    bool kept;          // closed, but its descriptor and read-ahead are kept (see KeptHandles)
    uint32_t keptAt;    // when it was kept, in closes: the oldest kept slot goes first
    OpenedIdentity identity;   // known: the handle may be kept at its close
    bool text;          // CR LF reads as LF
    bool readError;     // the last read failed
    bool atEnd;         // binary: the host read behind the buffer reached the end of the file
    int fd;
    char drive;         // 'A'..'Z', told to the critical-error handler
    int bufPos, bufLen; // read-ahead: buf[bufPos..bufLen) not yet delivered
    int64_t bufStart;   // binary: the file position of buf[0]
    // The host descriptor's position is bufStart + bufLen, except while hostOff: a seek (or a kept
    // handle's return to the file's start) moved only bufStart, with the read-ahead empty, and
    // the host is told at the next read, write or transfer. A seek followed by another seek, as
    // the length is taken (to the end and back), then costs the host nothing.
    bool hostOff;
    bool sizeKnown;     // size is the file's length (a kept handle, checked unchanged at its open)
    int64_t size;
    uint8_t buf[READ_BUFFER];
};

// HandleTable: slot = one open DOS handle, owned by whoever opened it until DosClose (DosReset
// closes all); when every slot is taken, opens fail with "too many open files".
//
// KeptHandles: a file opened for a binary read, found in a directory the walk looked at, whose
// directory and own times had settled at the open, keeps its slot's descriptor and read-ahead
// when it is closed. The next open of the same name in the same directory, unchanged since (so
// the name still names that file), gets the slot back after one fstat shows the file unchanged
// too: a page asked for again costs no open, read or close of its own. A change of either shows
// in their times, and the handle is then closed and the name opened anew. A kept handle taken
// back so once is then watched (dos_watch.cpp): while the host has told of no change to its path
// or its file, the next open of the same DOS path gets it back without a look at the host, the
// path's walk included. At most KEPT_MOST slots are kept, a name once; the one kept longest ago is closed first, and a slot is taken
// from them when no free one is left, so keeping closed files never leaves an open one without
// a slot.
constexpr int KEPT_MOST = 4;
struct FileState {
    FileHandle handles[DOS_MAX_FILES];
    int failAfter;      // the Nth next file call fails; 0: no fault armed
    uint32_t closes;    // the count of handles kept so far, their order
    int unasked;        // opens taken back on the watches' word (DosOpensUnasked)
};

FileState g_files;
pthread_mutex_t g_dosLock = PTHREAD_MUTEX_INITIALIZER;
thread_local int t_lastError;

// Counts one file call against the armed fault; true when this call is the one that fails.
bool FaultFires() {
    if (g_files.failAfter <= 0) return false;
    if (--g_files.failAfter > 0) return false;
    SetDosError(DOS_ERR_ACCESS_DENIED);
    return true;
}

FileHandle* HandleAt(int handle) {
    if (handle < 0 || handle >= DOS_MAX_FILES || !g_files.handles[handle].used) {
        SetDosError(DOS_ERR_INVALID_HANDLE);
        return nullptr;
    }
    return &g_files.handles[handle];
}

}  // namespace

bool InjectedFaultFires() { return FaultFires(); }

int OpenHostEntry(const char* path, int flags, mode_t mode) {
    // O_NOFOLLOW: resolution left no link as the last component, so one now would be new (and a
    // lookup by opening learns of a link from the refusal).
    // O_NONBLOCK: an entry that became a FIFO since it was resolved (or that a create meets) must
    // not hold the open until a writer comes; only a regular file is kept, in blocking mode.
    return open(path, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
}

bool KeepBlocking(int fd, int flags) {
    // The status flags that the host lets a descriptor change are those the open was given
    // (none of them is ever set here) without O_NONBLOCK, so no read of them is needed first.
    return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

namespace {

int HostOpen(const HostPath* p, int flags, mode_t mode) {
    int fd = OpenHostEntry(p->path, flags, mode);
    if (fd < 0) {
        SetDosError(errno == ENOENT ? MissingError(p) : errno == EMFILE || errno == ENFILE
                                                            ? DOS_ERR_TOO_MANY_OPEN
                                                            : DOS_ERR_ACCESS_DENIED);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !KeepBlocking(fd, flags)) {
        close(fd);
        SetDosError(DOS_ERR_ACCESS_DENIED);
        return -1;
    }
    return fd;
}

// Checked before the host file is touched, so that a create refused for want of a handle does
// not truncate the file first. A kept slot counts as free.
bool HandleFree() {
    for (const FileHandle& h : g_files.handles)
        if (!h.used) return true;
    SetDosError(DOS_ERR_TOO_MANY_OPEN);
    return false;
}

int SlotIndex(const FileHandle* h) { return static_cast<int>(h - g_files.handles); }

void DropKept(FileHandle* h) {
    DistrustHandle(SlotIndex(h));
    close(h->fd);
    h->kept = false;
}

// A kept handle taken back: its read-ahead still holds what the file holds; it is kept when it
// starts at the file's start, else the handle goes back there (the host descriptor when it is
// next used).
void TakeBack(FileHandle* h, int64_t size) {
    if (h->bufStart != 0) {
        h->bufLen = 0;
        h->bufStart = 0;
        h->atEnd = false;
        h->hostOff = true;
    }
    h->sizeKnown = true;
    h->size = size;
    h->bufPos = 0;
    h->kept = false;
    h->used = true;
    h->readError = false;
}

// The kept handle that the watches vouch for under `key`, taken back; -1 when none does.
int TakeWatchedHandle(const char* key) {
    WatchHeard();
    for (int i = 0; i < DOS_MAX_FILES; ++i) {
        FileHandle& h = g_files.handles[i];
        if (!h.kept || HandleTrust(i, key) != WATCH_TRUSTED) continue;
        TakeBack(&h, h.identity.file.st_size);
        g_files.unasked++;
        return i;
    }
    return -1;
}

// The kept handle `handle` was just taken back after a look at the host showed it unchanged:
// trusted under `key` from now on when a walk of `path` that watches as it goes finds the same
// file in the same state, with the chain's watches made before each of its looks.
void WatchTakenBack(int handle, const char* path, const char* key) {
    int trust = HandleTrust(handle, key);
    if (trust == WATCH_DUE) HandleAsked(handle);
    if (trust != WATCH_NOT_TRUSTED) return;
    const FileHandle& h = g_files.handles[handle];
    WatchHeard();
    WatchChain chain;
    WatchChainStart(&chain);
    HostPath* q = ScratchPath(1);
    int fd = -1;
    bool same = ResolveDosPath(path, q, O_RDONLY, &fd, &chain) && fd >= 0 && !chain.failed &&
                q->identity.known && SameState(&q->identity.dir, &h.identity.dir) &&
                strcmp(q->identity.given, h.identity.given) == 0;
    struct stat st;
    same = same && fstat(fd, &st) == 0 && SameState(&st, &h.identity.file);
    if (fd >= 0) close(fd);
    if (same) TrustHandle(handle, &chain, key);
    else ReleaseChain(&chain);
}

int TakeHandle(int fd, bool text, char drive) {
    int slot = -1;
    for (int i = 0; i < DOS_MAX_FILES && slot < 0; ++i)
        if (!g_files.handles[i].used && !g_files.handles[i].kept) slot = i;
    for (int i = 0; i < DOS_MAX_FILES && slot < 0; ++i) {
        if (!g_files.handles[i].used) {
            DropKept(&g_files.handles[i]);
            slot = i;
        }
    }
    if (slot < 0) {
        close(fd);
        SetDosError(DOS_ERR_TOO_MANY_OPEN);
        return -1;
    }
    FileHandle& h = g_files.handles[slot];
    h.used = true;
    h.identity.known = false;
    h.text = text;
    h.readError = false;
    h.fd = fd;
    h.drive = drive;
    h.bufPos = h.bufLen = 0;
    h.atEnd = false;
    h.bufStart = 0;
    h.hostOff = false;
    h.sizeKnown = false;
    return slot;
}

// Puts the host descriptor where the handle's bookkeeping says it is, after a seek that moved
// only the bookkeeping.
bool PlaceHost(FileHandle* h) {
    if (!h->hostOff) return true;
    if (lseek(h->fd, h->bufStart + h->bufLen, SEEK_SET) < 0) return false;
    h->hostOff = false;
    return true;
}

// Moves what is left in the read-ahead to its front and reads more behind it.
// Returns the bytes added, 0 at end of file, -1 on error.
int Refill(FileHandle* h) {
    if (!PlaceHost(h)) {
        h->readError = true;
        SetDosError(DOS_ERR_ACCESS_DENIED);
        return -1;
    }
    int left = h->bufLen - h->bufPos;
    memmove(h->buf, h->buf + h->bufPos, left);
    h->bufStart += h->bufPos;
    h->bufPos = 0;
    h->bufLen = left;
    ssize_t n = HostFileRead(h->fd, h->drive, h->buf + left, READ_BUFFER - left);
    if (n < 0) {
        h->readError = true;
        if (!CriticalErrorFailed()) SetDosError(DOS_ERR_ACCESS_DENIED);
        return -1;
    }
    h->bufLen += static_cast<int>(n);
    return static_cast<int>(n);
}

// The next byte of the stream: 1 with *c set, 0 at end of file, -1 on error.
int NextByte(FileHandle* h, uint8_t* c) {
    if (h->bufPos == h->bufLen) {
        int n = Refill(h);
        if (n <= 0) return n;
    }
    *c = h->buf[h->bufPos++];
    if (!h->text || *c != '\r') return 1;
    // A CR is dropped when an LF follows; the LF may still be in the file.
    if (h->bufPos == h->bufLen && Refill(h) < 0) return -1;
    if (h->bufPos < h->bufLen && h->buf[h->bufPos] == '\n') *c = h->buf[h->bufPos++];
    return 1;
}

// Forgets the read-ahead; the host position follows the caller's when the host is next used.
void DropReadAhead(FileHandle* h) {
    if (h->bufLen > h->bufPos) h->hostOff = true;
    h->bufStart += h->bufPos;   // the caller's position
    h->bufPos = h->bufLen = 0;
    h->atEnd = false;
}

// Binary reads through the read-ahead: one host read fills the whole buffer.
int32_t ReadBinary(FileHandle* h, uint8_t* out, uint16_t count) {
    int32_t got = 0;
    while (got < count) {
        int buffered = h->bufLen - h->bufPos;
        if (buffered > 0) {
            int take = buffered < count - got ? buffered : count - got;
            memcpy(out + got, h->buf + h->bufPos, take);
            h->bufPos += take;
            got += take;
            continue;
        }
        if (h->atEnd) break;
        if (!PlaceHost(h)) {
            h->readError = true;
            SetDosError(DOS_ERR_ACCESS_DENIED);
            return got > 0 ? got : -1;
        }
        h->bufStart += h->bufLen;
        h->bufPos = h->bufLen = 0;
        ssize_t n = HostFileRead(h->fd, h->drive, h->buf, READ_BUFFER);
        if (n < 0) {
            h->readError = true;
            if (!CriticalErrorFailed()) SetDosError(DOS_ERR_ACCESS_DENIED);
            return got > 0 ? got : -1;
        }
        h->bufLen = static_cast<int>(n);
        if (n < READ_BUFFER) h->atEnd = true;   // a regular file's short read ends at its end
        if (n == 0) break;
    }
    return got;
}

// A binary handle's seek to a position inside what the read-ahead holds moves within it; so does
// one from a known end, so that a file held whole, whose length is taken by a seek to its end and
// back, is then read from the read-ahead.
bool SeekInReadAhead(FileHandle* h, int32_t offset, int origin, int32_t* at) {
    if (h->text || h->bufLen == 0) return false;
    if (origin != DOS_SEEK_SET && origin != DOS_SEEK_CUR && (origin != DOS_SEEK_END || !h->sizeKnown)) return false;
    int64_t target = origin == DOS_SEEK_SET ? offset
                   : origin == DOS_SEEK_CUR ? h->bufStart + h->bufPos + offset
                   : h->size + offset;
    if (target < h->bufStart || target > h->bufStart + h->bufLen) return false;
    h->bufPos = static_cast<int>(target - h->bufStart);
    *at = static_cast<int32_t>(target);
    return true;
}

int32_t ReadText(FileHandle* h, uint8_t* out, uint16_t count) {
    int32_t got = 0;
    while (got < count) {
        int r = NextByte(h, out + got);
        if (r < 0) return got > 0 ? got : -1;
        if (r == 0) break;
        ++got;
    }
    return got;
}

}  // namespace

// DOS is busy while the lock is held: a resident program's timer slice must not start then.
DosLock::DosLock() {
    pthread_mutex_lock(&g_dosLock);
    DosBusyByte = static_cast<uint8_t>(DosBusyByte + 1);
}
DosLock::~DosLock() {
    DosBusyByte = static_cast<uint8_t>(DosBusyByte - 1);
    pthread_mutex_unlock(&g_dosLock);
}

void SetDosError(int code) { t_lastError = code; }
int DosLastError() { return t_lastError; }

int TakeKeptHandle(const struct stat* dir, const char* given, int* handle) {
    for (int i = 0; i < DOS_MAX_FILES; ++i) {
        FileHandle& h = g_files.handles[i];
        if (!h.kept || !SameState(&h.identity.dir, dir) || strcmp(h.identity.given, given) != 0) continue;
        struct stat st;
        if (fstat(h.fd, &st) != 0 || !SameState(&st, &h.identity.file)) {
            DropKept(&h);
            return -1;
        }
        TakeBack(&h, st.st_size);
        *handle = i;
        return h.fd;
    }
    return -1;
}

int DosOpen(const char* path, int mode) {
    DosLock lock;
    if (FaultFires()) return -1;
    int access = mode & 0xFF;
    int flags = access == DOS_WRITE ? O_WRONLY : access == DOS_READWRITE ? O_RDWR : O_RDONLY;
    if (access > DOS_READWRITE) {
        SetDosError(DOS_ERR_ACCESS_DENIED);
        return -1;
    }
    // A kept handle that the watches vouch for needs no look at the host at all.
    static char key[WATCH_KEY_SIZE];   // static: DosLock is held, and task stacks are small
    bool watchable = flags == O_RDONLY && WatchReady() && WatchKeyOf(path, key);
    if (watchable) {
        int handle = TakeWatchedHandle(key);
        if (handle >= 0) {
            // The read-ahead holds the file's bytes as stored, which a text read converts as it
            // delivers them, so it serves either mode.
            FileHandle& h = g_files.handles[handle];
            h.drive = key[0];
            h.text = (mode & DOS_TEXT) != 0;
            return handle;
        }
    }
    HostPath* p = ScratchPath(0);
    // The file is looked up by opening it: resolution hands back the regular file it opened.
    int fd = -1;
    if (!HandleFree() || !ResolveDosPath(path, p, flags, &fd)) return -1;
    if (p->keptHandle >= 0) {
        FileHandle& h = g_files.handles[p->keptHandle];
        h.drive = p->drive;
        h.text = (mode & DOS_TEXT) != 0;
        if (watchable) WatchTakenBack(p->keptHandle, path, key);
        return p->keptHandle;
    }
    if (fd >= 0) {
        if (KeepBlocking(fd, flags)) {
            int handle = TakeHandle(fd, (mode & DOS_TEXT) != 0, p->drive);
            // Kept at its close only when both looks had settled: a change now shows in the times.
            if (handle >= 0 && flags == O_RDONLY && (mode & DOS_TEXT) == 0 && p->identity.known &&
                StateSettled(&p->identity.dir) && StateSettled(&p->identity.file))
                g_files.handles[handle].identity = p->identity;
            return handle;
        }
        close(fd);
        SetDosError(DOS_ERR_ACCESS_DENIED);
        return -1;
    }
    if (!p->exists) {
        SetDosError(MissingError(p));
        return -1;
    }
    if (p->isDir) {
        SetDosError(DOS_ERR_ACCESS_DENIED);   // DOS opens files only
        return -1;
    }
    fd = HostOpen(p, flags, 0);
    return fd < 0 ? -1 : TakeHandle(fd, (mode & DOS_TEXT) != 0, p->drive);
}

int DosCreate(const char* path) {
    DosLock lock;
    if (FaultFires()) return -1;
    HostPath* p = ScratchPath(0);
    if (!HandleFree() || !ResolveDosPath(path, p)) return -1;
    if (!p->exists && !p->parentExists) {
        SetDosError(DOS_ERR_PATH_NOT_FOUND);
        return -1;
    }
    if (p->isDir || p->atRoot) {
        SetDosError(DOS_ERR_ACCESS_DENIED);
        return -1;
    }
    int fd = HostOpen(p, O_RDWR | O_CREAT | O_TRUNC, 0666);
    return fd < 0 ? -1 : TakeHandle(fd, false, p->drive);
}

int32_t DosRead(int handle, void* buffer, uint16_t count) {
    DosLock lock;
    FileHandle* h = HandleAt(handle);
    if (!h) return -1;
    if (FaultFires()) {
        h->readError = true;
        return -1;
    }
    h->readError = false;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    return h->text ? ReadText(h, out, count) : ReadBinary(h, out, count);
}

bool DosGets(int handle, char* line, int size) {
    DosLock lock;
    FileHandle* h = HandleAt(handle);
    if (!h || size < 2) {
        if (size > 0) line[0] = '\0';
        return false;
    }
    if (FaultFires()) {
        h->readError = true;
        line[0] = '\0';
        return false;
    }
    h->readError = false;
    int n = 0;
    while (n < size - 1) {
        uint8_t c;
        int r = NextByte(h, &c);
        if (r < 0) n = 0;   // fgets: an error loses the line
        if (r <= 0) break;
        line[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    line[n] = '\0';
    return n > 0;
}

bool DosStreamError(int handle) {
    DosLock lock;
    FileHandle* h = HandleAt(handle);
    return h && h->readError;
}

int32_t DosWrite(int handle, const void* buffer, uint16_t count) {
    DosLock lock;
    FileHandle* h = HandleAt(handle);
    if (!h) return -1;
    if (FaultFires()) return -1;
    DropReadAhead(h);
    if (!PlaceHost(h)) {
        SetDosError(DOS_ERR_ACCESS_DENIED);
        return -1;
    }
    h->sizeKnown = false;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    int32_t put = 0;
    while (put < count) {
        ssize_t n = HostFileWrite(h->fd, h->drive, in + put, count - put);
        if (n <= 0) break;   // a full disk: DOS reports the bytes written so far
        put += static_cast<int32_t>(n);
    }
    if (put == 0 && count > 0) {
        if (!CriticalErrorFailed()) SetDosError(DOS_ERR_ACCESS_DENIED);
        return -1;
    }
    h->bufStart += put;
    return put;
}

int32_t DosSeek(int handle, int32_t offset, int origin) {
    DosLock lock;
    FileHandle* h = HandleAt(handle);
    if (!h) return -1;
    int whence = origin == DOS_SEEK_SET ? SEEK_SET : origin == DOS_SEEK_CUR ? SEEK_CUR
               : origin == DOS_SEEK_END ? SEEK_END : -1;
    int32_t inside;
    if (whence >= 0 && SeekInReadAhead(h, offset, origin, &inside)) return inside;
    if (whence < 0) {
        SetDosError(DOS_ERR_INVALID_FUNCTION);
        return -1;
    }
    DropReadAhead(h);
    // A position that needs no answer from the host (from the start, from the caller's position,
    // or from a known end) is only noted; the host gets it with the next read, write or transfer.
    int64_t target = -1;
    if (!h->text) {
        if (whence == SEEK_SET) target = offset;
        else if (whence == SEEK_CUR) target = h->bufStart + offset;
        else if (h->sizeKnown) target = h->size + offset;
    }
    if (target >= 0 && target <= INT32_MAX) {
        h->bufStart = target;
        h->hostOff = true;
        return static_cast<int32_t>(target);
    }
    // A seek from the host's position needs the host where the caller is; one from the end does not.
    if (whence == SEEK_CUR && !PlaceHost(h)) {
        SetDosError(DOS_ERR_INVALID_FUNCTION);
        return -1;
    }
    off_t at = lseek(h->fd, offset, whence);
    if (at < 0 || at > INT32_MAX) {
        // A position DOS cannot tell is refused; the host, moved there, goes back at its next use.
        if (at > INT32_MAX) h->hostOff = true;
        SetDosError(DOS_ERR_INVALID_FUNCTION);
        return -1;
    }
    h->bufStart = at;
    h->hostOff = false;
    return static_cast<int32_t>(at);
}

int DosClose(int handle) {
    DosLock lock;
    FileHandle* h = HandleAt(handle);
    if (!h) return -1;
    h->used = false;
    // A close that fails (DOS could not write its buffers out) frees the handle all the same.
    if (FaultFires()) {
        DistrustHandle(handle);
        close(h->fd);
        return -1;
    }
    if (!h->identity.known || h->text || h->readError) {
        DistrustHandle(handle);
        close(h->fd);
        return 0;
    }
    int kept = 0;
    FileHandle* oldest = nullptr;
    for (FileHandle& k : g_files.handles) {
        if (!k.kept) continue;
        if (SameState(&k.identity.dir, &h->identity.dir) && strcmp(k.identity.given, h->identity.given) == 0) {
            DropKept(&k);   // the same name, kept before: this handle replaces it
            continue;
        }
        kept++;
        if (oldest == nullptr || k.keptAt < oldest->keptAt) oldest = &k;
    }
    if (kept >= KEPT_MOST) DropKept(oldest);
    h->kept = true;
    h->keptAt = ++g_files.closes;
    return 0;
}

bool DosHostFileOf(int handle, int* fd, int64_t* position) {
    DosLock lock;
    FileHandle* h = HandleAt(handle);
    if (!h || h->text) return false;
    DropReadAhead(h);
    *fd = h->fd;
    *position = h->bufStart;   // the read-ahead is empty: bufStart is the handle's position
    return true;
}

void DosHostFileAdvanced(int handle, uint32_t n) {
    DosLock lock;
    FileHandle* h = HandleAt(handle);
    if (!h) return;
    // The transfer read at its own offset, so the descriptor stayed where it was: the next read,
    // write or transfer places it.
    h->bufStart += n;
    h->hostOff = true;
}

void ResetHandles() {
    ResetWatches();
    for (FileHandle& h : g_files.handles) {
        if (h.used || h.kept) close(h.fd);
        h.used = false;
        h.kept = false;
    }
}

void DosReset() {
    DosLock lock;
    ResetHandles();
    ResetSearches();
    ResetDrives();
    ResetSpellings();
    g_files.failAfter = 0;
    g_files.unasked = 0;
    ResetCriticalFault();
    t_lastError = 0;
}

void DosFailAfter(int calls) {
    DosLock lock;
    g_files.failAfter = calls > 0 ? calls : 0;
}

int DosOpensUnasked() {
    DosLock lock;
    return g_files.unasked;
}

int DosOpenHandles() {
    DosLock lock;
    int n = 0;
    for (const FileHandle& h : g_files.handles) n += h.used ? 1 : 0;
    return n;
}
