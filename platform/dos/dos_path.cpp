// DOS path parsing, resolution onto a drive's host directory, and true names.
//
// Resolution is lexical first: "." and ".." are resolved on the DOS components, so ".." can never
// climb above the drive's root. Each component is then looked up on the host with one lstat;
// a miss tries the name in lower case (DOS programs and the web server ask in capitals for files
// that hosts mostly name in lower case), and only a second miss scans its directory for a name
// equal ignoring case. A file about to be opened is looked up by opening it in the same two
// spellings instead (the open and its fstat tell what the lstat would), so that opening a file
// found at once costs no stat of its own; a file whose given spelling missed in a directory that
// has not changed since is opened in lower case at once (see SpellingMemory). An entry that is neither a file nor a directory (a FIFO, a socket, a
// device) does not exist for DOS. A symbolic link is followed
// only when its target lies inside the drive's directory, and the walk continues from that
// canonical target, so no path leaves the drive.
#include "platform/dos/dos_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Starts a host path at a canonical directory. The host's root is kept as the empty text, so that
// a path never ends in "/" and appending always adds one.
bool SetBase(char* path, int* len, const char* dir) {
    if (strcmp(dir, "/") == 0) dir = "";
    *len = static_cast<int>(strlen(dir));
    return CopyText(path, PATH_MAX, dir);
}

// Appends "/" and `name` to the host path of length *len; false when it would not fit.
bool AppendComponent(char* path, int* len, const char* name) {
    int n = static_cast<int>(strlen(name));
    if (*len + 1 + n >= PATH_MAX) return false;
    path[(*len)++] = '/';
    memcpy(path + *len, name, n + 1);
    *len += n;
    return true;
}

struct CaseMatch {
    const char* wanted;
    char found[NAME_MAX + 1];
    bool any;
};

// Keeps the smallest (byte order) entry equal to the wanted name ignoring case, so that the
// choice among several such entries does not depend on the host's directory order.
void VisitCaseMatch(const char* name, int isDirHint, void* ctx) {
    CaseMatch* m = static_cast<CaseMatch*>(ctx);
    if (isDirHint == ENTRY_OTHER || strcasecmp(name, m->wanted) != 0) return;
    if (m->any && strcmp(name, m->found) >= 0) return;
    m->any = CopyText(m->found, sizeof m->found, name);
}

// The component at the end of `path` (after the last '/', which is at `slash`) missed exactly:
// replaces it with an entry of the same directory equal ignoring case. False when none.
bool FindIgnoringCase(char* path, int slash, int* len) {
    CaseMatch m;
    m.wanted = path + slash + 1;
    m.any = false;
    path[slash] = '\0';
    bool read = ForEachEntry(slash == 0 ? "/" : path, VisitCaseMatch, &m);
    path[slash] = '/';
    if (!read || !m.any || strcmp(m.found, ".") == 0 || strcmp(m.found, "..") == 0) return false;
    *len = slash;
    return AppendComponent(path, len, m.found);
}

// The component `name` (the end of `path`) missed exactly: tries it in lower case. On a miss
// the spelling given is put back (a file to be created keeps it) and errno is ENOENT again.
bool FoundInLowerCase(char* name, struct stat* st, const char* path) {
    char given[NAME_MAX + 1];
    if (!CopyText(given, sizeof given, name)) return false;
    bool changed = false;
    for (char* p = name; *p != '\0'; ++p) {
        if (*p >= 'A' && *p <= 'Z') {
            *p = static_cast<char>(*p - 'A' + 'a');
            changed = true;
        }
    }
    if (!changed) return false;
    if (lstat(path, st) == 0) return true;
    int error = errno;
    CopyText(name, static_cast<int>(strlen(given)) + 1, given);
    errno = error;
    return false;
}

// SpellingMemory: names whose spelling as given was missing and whose lower-case spelling was a
// regular file, each with the identity of its directory (device, inode, modification and change
// times) when that was seen. Any entry created, removed or renamed in a directory moves its times,
// so while they are the same the spelling as given is still missing and its open can be skipped:
// the web server asks in capitals for pages the host names in lower case, and would otherwise
// pay a failed open per request. A directory changed within the last MEMORY_AGE_SECONDS is not
// remembered: its times may not yet show a change made in the same clock step as the look.
// Slots are filled in turn; a name that does not fit a slot is not remembered.
constexpr int MEMORY_SLOTS = 8;
constexpr int MEMORY_NAME_SIZE = 64;
constexpr time_t MEMORY_AGE_SECONDS = 2;

struct RememberedSpelling {
    bool used;
    dev_t dev;
    ino_t ino;
    struct timespec mtime, ctime;
    char given[MEMORY_NAME_SIZE];
};

struct SpellingMemory {
    RememberedSpelling slots[MEMORY_SLOTS];
    int next;
};

SpellingMemory g_spellings;

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

RememberedSpelling* FindSpelling(const struct stat* dir, const char* given) {
    for (RememberedSpelling& r : g_spellings.slots) {
        if (r.used && r.dev == dir->st_dev && r.ino == dir->st_ino && SameTime(r.mtime, dir->st_mtim) &&
            SameTime(r.ctime, dir->st_ctim) && strcmp(r.given, given) == 0)
            return &r;
    }
    return nullptr;
}

void RememberSpelling(const struct stat* dir, const char* given) {
    if (strlen(given) >= sizeof g_spellings.slots[0].given || FindSpelling(dir, given) != nullptr) return;
    if (!StateSettled(dir)) return;
    RememberedSpelling& r = g_spellings.slots[g_spellings.next];
    g_spellings.next = (g_spellings.next + 1) % MEMORY_SLOTS;
    r.used = true;
    r.dev = dir->st_dev;
    r.ino = dir->st_ino;
    r.mtime = dir->st_mtim;
    r.ctime = dir->st_ctim;
    CopyText(r.given, sizeof r.given, given);
}

// What looking up the last component by opening it found.
constexpr int OPENED_FILE = 0;   // a regular file, now open
constexpr int OPEN_MISSING = 1;  // neither the name as given nor in lower case exists
constexpr int OPEN_UNSURE = 2;   // something else (a link, a directory, a refusal): look it up

// The last component (after `slash`) looked up by opening it, as given and then in lower case:
// an open and its fstat answer what the lookup's lstat would, so a file found costs no stat of
// its own. The path keeps the spelling that was found; when none was, the one given. `dir` is
// the directory's own lstat when the walk made one (nullptr otherwise): with it, a spelling
// remembered as missing is not tried again. With `watching`, no kept handle is taken and no
// spelling skipped, and the file is watched as soon as it is open.
int OpenLastComponent(char* path, int slash, int flags, int* opened, const struct stat* dir, HostPath* out,
                      WatchChain* watching) {
    char* name = path + slash + 1;
    char given[NAME_MAX + 1];
    if (!CopyText(given, sizeof given, name)) return OPEN_UNSURE;
    bool named = dir != nullptr && strlen(given) < KEPT_NAME_SIZE;
    if (named && flags == O_RDONLY && !watching) {
        // A handle of this name closed since, in the directory as it stood then, is this file.
        int fd = TakeKeptHandle(dir, given, &out->keptHandle);
        if (fd >= 0) {
            *opened = fd;
            return OPENED_FILE;
        }
    }
    bool givenMissed = false;
    int first = dir != nullptr && !watching && FindSpelling(dir, given) != nullptr ? 1 : 0;
    for (int spelling = first; spelling < 2; ++spelling) {
        if (spelling == 1) {
            bool changed = false;
            for (char* p = name; *p != '\0'; ++p) {
                if (*p >= 'A' && *p <= 'Z') {
                    *p = static_cast<char>(*p - 'A' + 'a');
                    changed = true;
                }
            }
            if (!changed) break;
        }
        int fd = OpenHostEntry(path, flags, 0);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            if (spelling == 1 && givenMissed && dir != nullptr) RememberSpelling(dir, given);
            if (named) {
                out->identity.known = true;
                out->identity.dir = *dir;
                out->identity.file = st;
                CopyText(out->identity.given, KEPT_NAME_SIZE, given);
            }
            if (watching) WatchFile(watching, path);
            *opened = fd;
            return OPENED_FILE;
        }
        if (fd >= 0) close(fd);
        if (spelling == 1 && first == 1) {
            // The remembered spelling did not open a file after all: look up as if never seen.
            CopyText(name, static_cast<int>(strlen(given)) + 1, given);
            return OpenLastComponent(path, slash, flags, opened, nullptr, out, watching);
        }
        if (fd < 0 && errno == ENOENT) {
            givenMissed = spelling == 0;
            continue;
        }
        return OPEN_UNSURE;
    }
    CopyText(name, static_cast<int>(strlen(given)) + 1, given);
    errno = ENOENT;
    return OPEN_MISSING;
}

}  // namespace

void ResetSpellings() { g_spellings = SpellingMemory{}; }

bool SameState(const struct stat* a, const struct stat* b) {
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_size == b->st_size &&
           SameTime(a->st_mtim, b->st_mtim) && SameTime(a->st_ctim, b->st_ctim);
}

bool StateSettled(const struct stat* st) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    return now.tv_sec - st->st_mtim.tv_sec >= MEMORY_AGE_SECONDS && now.tv_sec - st->st_ctim.tv_sec >= MEMORY_AGE_SECONDS;
}

bool CopyText(char* out, int size, const char* text) {
    if (size <= 0) return false;
    size_t n = strnlen(text, static_cast<size_t>(size));
    bool fits = n < static_cast<size_t>(size);
    if (!fits) n = static_cast<size_t>(size) - 1;
    memmove(out, text, n);   // a text may be copied onto the start of its own buffer
    out[n] = '\0';
    return fits;
}

bool InsideRoot(const char* root, const char* path) {
    size_t n = strlen(root);
    if (n == 1 && root[0] == '/') return path[0] == '/';
    return strncmp(root, path, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

bool ParseDosPath(const char* path, DosPath* out) {
    size_t length = strnlen(path, DOS_PATH_LIMIT + 1);
    if (length == 0 || length > DOS_PATH_LIMIT) {
        SetDosError(DOS_ERR_PATH_NOT_FOUND);
        return false;
    }
    memcpy(out->text, path, length + 1);
    char* p = out->text;
    out->drive = 'C';   // the current drive
    if (isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
        out->drive = static_cast<char>(toupper(static_cast<unsigned char>(p[0])));
        p += 2;
    }
    if (strchr(p, ':')) {
        SetDosError(DOS_ERR_PATH_NOT_FOUND);
        return false;
    }
    // The current directory of every drive is its root, so "A\B" and "\A\B" name the same entry.
    out->count = 0;
    while (*p) {
        while (IsSeparator(*p)) *p++ = '\0';
        if (!*p) break;
        char* name = p;
        while (*p && !IsSeparator(*p)) ++p;
        if (*p) *p++ = '\0';
        if (strcmp(name, ".") == 0) continue;
        if (strcmp(name, "..") == 0) {
            if (out->count > 0) --out->count;   // at the root ".." stays there
            continue;
        }
        out->components[out->count++] = name;
    }
    return true;
}

namespace {

// Watches each directory above the drive's (canonical) directory, from the one below the host's
// root (which cannot move) down: each hears its own move (dos_watch.cpp).
void WatchAboveDrive(WatchChain* chain, const char* root) {
    static char dir[PATH_MAX];   // static: DosLock is held, and task stacks are small
    static char name[NAME_MAX + 1];
    int length = static_cast<int>(strlen(root));
    for (int at = 0; at < length && !chain->failed;) {
        int end = at + 1;
        while (end < length && root[end] != '/') ++end;
        int n = end - at - 1;
        if (n == 0) break;   // the host's root itself: the walk watches it as the drive's
        if (n > NAME_MAX) {
            chain->failed = true;
            return;
        }
        memcpy(dir, root, at);
        dir[at] = '\0';
        memcpy(name, root + at + 1, n);
        name[n] = '\0';
        if (at > 0) WatchDirectory(chain, dir, name, true);
        at = end;
    }
}

}  // namespace

bool ResolveDosPath(const char* path, HostPath* out, int openFlags, int* opened, WatchChain* watching) {
    if (opened) *opened = -1;
    DosPath dos;
    if (!ParseDosPath(path, &dos)) return false;
    const char* root = DriveHostDir(dos.drive);
    if (!root) {
        SetDosError(DOS_ERR_INVALID_DRIVE);
        return false;
    }
    out->drive = dos.drive;
    out->identity.known = false;
    out->keptHandle = -1;
    out->atRoot = dos.count == 0;
    out->exists = true;
    out->parentExists = true;
    out->isDir = true;
    int len = 0;
    if (!SetBase(out->path, &len, root)) {
        SetDosError(DOS_ERR_PATH_NOT_FOUND);
        return false;
    }
    if (dos.count == 0) {
        struct stat st;
        out->exists = out->isDir = stat(root, &st) == 0 && S_ISDIR(st.st_mode);
        out->parentExists = out->exists;
    }
    struct stat dirSt;                    // the directory the next component is looked up in,
    const struct stat* dirStat = nullptr;  // when the walk looked at it
    if (watching && !opened) watching->failed = true;   // only a file opened by the walk is watched
    if (watching) WatchAboveDrive(watching, root);
    for (int i = 0; i < dos.count; ++i) {
        bool last = i == dos.count - 1;
        // Past a missing or non-directory component nothing can exist.
        if (!out->exists || !out->isDir) {
            out->exists = false;
            out->isDir = false;
            out->parentExists = false;
            if (last) break;
            continue;
        }
        int slash = len;
        if (watching) WatchDirectory(watching, len == 0 ? "/" : out->path, dos.components[i], false);
        if (!AppendComponent(out->path, &len, dos.components[i])) {
            SetDosError(DOS_ERR_PATH_NOT_FOUND);
            return false;
        }
        int byOpen = last && opened ? OpenLastComponent(out->path, slash, openFlags, opened, dirStat, out, watching)
                                    : OPEN_UNSURE;
        if (byOpen == OPENED_FILE) {
            CopyText(out->entry, PATH_MAX, out->path);
            out->isDir = false;
            break;
        }
        struct stat st;
        bool found = false;
        if (byOpen == OPEN_UNSURE) {
            found = lstat(out->path, &st) == 0;
            if (!found && errno == ENOENT) found = FoundInLowerCase(out->path + slash + 1, &st, out->path);
        }
        if (!found && errno == ENOENT && FindIgnoringCase(out->path, slash, &len))
            found = lstat(out->path, &st) == 0;
        if (!found) {
            out->exists = false;
            out->isDir = false;
            out->parentExists = last;
            continue;
        }
        if (last) CopyText(out->entry, PATH_MAX, out->path);
        if (S_ISLNK(st.st_mode)) {
            // Followed only into the drive; a dangling link is refused too, since creating
            // through it would create its target wherever that is. The directories above the
            // target are not on a watching walk's chain, so such a chain proves nothing.
            if (watching) watching->failed = true;
            static char target[PATH_MAX];   // static: DosLock is held, and task stacks are small
            if (!realpath(out->path, target) || !InsideRoot(root, target) || stat(target, &st) != 0) {
                SetDosError(DOS_ERR_ACCESS_DENIED);
                return false;
            }
            if (!SetBase(out->path, &len, target)) {
                SetDosError(DOS_ERR_PATH_NOT_FOUND);
                return false;
            }
        }
        // DOS has files and directories only: a FIFO, socket or device counts as missing.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            out->exists = false;
            out->isDir = false;
            out->parentExists = last;
            continue;
        }
        out->isDir = S_ISDIR(st.st_mode);
        dirSt = st;
        dirStat = &dirSt;
    }
    if (len == 0) CopyText(out->path, PATH_MAX, "/");   // the root of a drive mapped to "/"
    if (!out->exists || dos.count == 0) CopyText(out->entry, PATH_MAX, out->path);
    return true;
}

HostPath* ScratchPath(int which) {
    static HostPath scratch[2];
    return &scratch[which & 1];
}

int MissingError(const HostPath* p) {
    return p->parentExists ? DOS_ERR_FILE_NOT_FOUND : DOS_ERR_PATH_NOT_FOUND;
}

bool ForEachEntry(const char* dir, void (*visit)(const char* name, int isDirHint, void* ctx), void* ctx) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // Read with getdents64 into a fixed buffer: opendir would allocate.
    alignas(struct dirent64) char buffer[4096];
    for (;;) {
        ssize_t n = getdents64(fd, buffer, sizeof buffer);
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            struct dirent64* e = reinterpret_cast<struct dirent64*>(buffer + at);
            at += e->d_reclen;
            int hint = e->d_type == DT_DIR ? ENTRY_DIR : e->d_type == DT_REG ? ENTRY_FILE
                     : (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) ? ENTRY_UNKNOWN : ENTRY_OTHER;
            visit(e->d_name, hint, ctx);
        }
    }
    close(fd);
    return true;
}

bool DosTrueName(const char* path, char* out, int size) {
    DosLock lock;
    DosPath dos;
    if (size <= 0) return false;
    out[0] = '\0';
    if (!ParseDosPath(path, &dos)) return false;
    if (!DriveHostDir(dos.drive)) {
        SetDosError(DOS_ERR_INVALID_DRIVE);
        return false;
    }
    char name[DOS_PATH_LIMIT + 4];
    int n = 0;
    name[n++] = dos.drive;
    name[n++] = ':';
    name[n++] = '\\';
    for (int i = 0; i < dos.count; ++i) {
        if (i > 0) name[n++] = '\\';
        for (const char* c = dos.components[i]; *c; ++c) name[n++] = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
    }
    name[n] = '\0';
    // The parsed text is never longer than the path, so `name` holds it; the caller's buffer may
    // not: then the name is cut and the call fails.
    if (!CopyText(out, size, name)) {
        SetDosError(DOS_ERR_PATH_NOT_FOUND);
        return false;
    }
    return true;
}
