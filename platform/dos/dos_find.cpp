// Find first / next over a fixed table of searches.
//
// A search holds no list of names: each step re-reads the directory and picks the entry that
// comes next in name order after the one returned last. That costs a directory read per entry
// but needs no heap and always yields each name once, in order, even while entries change.
#include "platform/dos/dos_internal.h"

#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

constexpr int DOS_MAX_SEARCHES = 8;
constexpr int NAME_BUFFER = NAME_MAX + 1;

struct Search {
    bool used;
    bool withDirs;      // the caller asked for directories as well as files
    bool atRoot;        // no "." and ".." at a drive's root
    bool started;       // `last` holds the name returned last
    uint32_t serial;    // matches DosFindData.next while the caller owns the slot
    uint32_t lastUse;
    const char* root;   // the drive's canonical directory
    char dir[PATH_MAX];
    char pattern[NAME_BUFFER];
    char last[NAME_BUFFER];
};

// SearchTable: slot = one search between find first and its last find next (or DosFindClose),
// owned by the DosFindData that names it. When every slot is taken, the least recently used
// search is ended and its slot reused, so a caller that abandons searches cannot block others.
struct SearchTable {
    Search slots[DOS_MAX_SEARCHES];
    uint32_t serial;
    uint32_t clock;
};

SearchTable g_searches;

// "." first, ".." second, then names ignoring case (byte order breaks ties).
int Rank(const char* name) { return strcmp(name, ".") == 0 ? 0 : strcmp(name, "..") == 0 ? 1 : 2; }

int CompareNames(const char* a, const char* b) {
    int ra = Rank(a), rb = Rank(b);
    if (ra != rb) return ra - rb;
    int c = strcasecmp(a, b);
    return c != 0 ? c : strcmp(a, b);
}

// DOS wildcards ignoring case: "*" any run, "?" one character. A trailing ".*" also matches a
// name without an extension, so "*.*" matches every name.
bool Glob(const char* p, const char* n) {
    const char* starP = nullptr;
    const char* starN = nullptr;
    while (*n) {
        if (*p == '*') {
            starP = p++;
            starN = n;
        } else if (*p == '?' || (*p && tolower(static_cast<unsigned char>(*p)) == tolower(static_cast<unsigned char>(*n)))) {
            ++p;
            ++n;
        } else if (starP) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    return *p == '\0';
}

bool WildcardMatch(const char* pattern, const char* name) {
    if (Glob(pattern, name)) return true;
    size_t n = strlen(pattern);
    if (n < 2 || strcmp(pattern + n - 2, ".*") != 0 || strchr(name, '.')) return false;
    char trimmed[NAME_BUFFER];
    memcpy(trimmed, pattern, n - 2);
    trimmed[n - 2] = '\0';
    return Glob(trimmed, name);
}

// The entry's host status; false for an entry that cannot be listed (gone, a link leaving the
// drive: such a link is unreachable by name, so it is not shown either; or neither a file nor a
// directory, which DOS has no name for).
bool StatEntry(const Search* s, const char* name, struct stat* st) {
    static char path[PATH_MAX];     // static: the caller holds DosLock, and task stacks are small
    static char target[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%s", strcmp(s->dir, "/") == 0 ? "" : s->dir, name);
    if (n < 0 || n >= static_cast<int>(sizeof path)) return false;
    if (lstat(path, st) != 0) return false;
    if (S_ISLNK(st->st_mode) && !(realpath(path, target) && InsideRoot(s->root, target) && stat(target, st) == 0))
        return false;
    return S_ISDIR(st->st_mode) || S_ISREG(st->st_mode);
}

struct Pick {
    const Search* search;
    bool any;
    char best[NAME_BUFFER];
};

void VisitCandidate(const char* name, int isDirHint, void* ctx) {
    Pick* pick = static_cast<Pick*>(ctx);
    const Search* s = pick->search;
    bool dots = Rank(name) < 2;
    if (dots && s->atRoot) return;
    if (s->started && CompareNames(name, s->last) <= 0) return;
    if (pick->any && CompareNames(name, pick->best) >= 0) return;
    if (!WildcardMatch(s->pattern, name)) return;
    if (isDirHint == ENTRY_UNKNOWN) {
        struct stat st;
        if (!StatEntry(s, name, &st)) return;
        isDirHint = S_ISDIR(st.st_mode) ? ENTRY_DIR : ENTRY_FILE;
    }
    if (isDirHint == ENTRY_OTHER) return;   // DOS lists files and directories only
    if (isDirHint == ENTRY_DIR && !s->withDirs) return;
    pick->any = CopyText(pick->best, sizeof pick->best, name);
}

void PackDosTime(time_t when, uint16_t* date, uint16_t* time) {
    struct tm t;
    localtime_r(&when, &t);
    int year = t.tm_year + 1900;
    if (year < 1980) {   // the earliest DOS time
        *date = (1 << 5) | 1;
        *time = 0;
        return;
    }
    if (year > 2107) year = 2107;
    *date = static_cast<uint16_t>((year - 1980) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
    *time = static_cast<uint16_t>(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
}

void EndSearch(Search* s) { s->used = false; }

// Finds the next entry of search `index` and fills `found`; ends the search when none is left.
bool Advance(int index, DosFindData* found) {
    Search* s = &g_searches.slots[index];
    s->lastUse = ++g_searches.clock;
    for (;;) {
        Pick pick;
        pick.search = s;
        pick.any = false;
        if (!ForEachEntry(s->dir, VisitCandidate, &pick) || !pick.any) {
            EndSearch(s);
            SetDosError(DOS_ERR_NO_MORE_FILES);
            return false;
        }
        CopyText(s->last, sizeof s->last, pick.best);
        s->started = true;
        struct stat st;
        if (!StatEntry(s, pick.best, &st)) continue;   // vanished meanwhile: take the next one
        CopyText(found->name, sizeof found->name, pick.best);
        found->attributes = S_ISDIR(st.st_mode) ? DOS_ATTR_DIRECTORY : 0;
        found->size = S_ISDIR(st.st_mode) ? 0 : st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
        PackDosTime(st.st_mtime, &found->date, &found->time);
        found->slot = static_cast<int16_t>(index);
        found->next = s->serial;
        return true;
    }
}

int TakeSearch() {
    int oldest = 0;
    for (int i = 0; i < DOS_MAX_SEARCHES; ++i) {
        if (!g_searches.slots[i].used) return i;
        if (g_searches.slots[i].lastUse < g_searches.slots[oldest].lastUse) oldest = i;
    }
    return oldest;
}

Search* Owned(const DosFindData* found) {
    if (found->slot < 0 || found->slot >= DOS_MAX_SEARCHES) return nullptr;
    Search* s = &g_searches.slots[found->slot];
    return s->used && s->serial == found->next ? s : nullptr;
}

}  // namespace

bool DosFindFirst(const char* pattern, uint8_t attributes, DosFindData* found) {
    DosLock lock;
    found->slot = -1;
    found->next = 0;
    // Split into the directory and the wildcard name after its last separator.
    size_t length = strnlen(pattern, DOS_PATH_LIMIT + 1);
    if (length == 0 || length > DOS_PATH_LIMIT) {
        SetDosError(DOS_ERR_PATH_NOT_FOUND);
        return false;
    }
    size_t split = length;
    while (split > 0 && pattern[split - 1] != '\\' && pattern[split - 1] != '/' &&
           !(split == 2 && pattern[1] == ':'))
        --split;
    char dir[DOS_PATH_LIMIT + 2];
    memcpy(dir, pattern, split);
    dir[split] = '\0';
    if (split == 0) CopyText(dir, sizeof dir, "\\");   // the current directory: the root
    const char* name = pattern + split;
    if (!*name) name = "*.*";
    if (strchr(name, ':')) {
        SetDosError(DOS_ERR_PATH_NOT_FOUND);
        return false;
    }
    HostPath* p = ScratchPath(0);
    if (!ResolveDosPath(dir, p)) return false;
    if (!p->exists || !p->isDir) {
        SetDosError(DOS_ERR_PATH_NOT_FOUND);
        return false;
    }
    int index = TakeSearch();
    Search* s = &g_searches.slots[index];
    s->used = true;
    s->serial = ++g_searches.serial;
    s->withDirs = (attributes & DOS_ATTR_DIRECTORY) != 0;
    s->atRoot = p->atRoot;
    s->started = false;
    s->root = DriveHostDir(p->drive);
    CopyText(s->dir, sizeof s->dir, p->path);
    CopyText(s->pattern, sizeof s->pattern, name);
    return Advance(index, found);
}

bool DosFindNext(DosFindData* found) {
    DosLock lock;
    Search* s = Owned(found);
    if (!s) {
        SetDosError(DOS_ERR_NO_MORE_FILES);
        return false;
    }
    return Advance(found->slot, found);
}

void DosFindClose(DosFindData* found) {
    DosLock lock;
    if (Search* s = Owned(found)) EndSearch(s);
    found->slot = -1;
}

void ResetSearches() {
    for (Search& s : g_searches.slots) EndSearch(&s);
}

int DosActiveSearches() {
    DosLock lock;
    int n = 0;
    for (const Search& s : g_searches.slots) n += s.used ? 1 : 0;
    return n;
}
