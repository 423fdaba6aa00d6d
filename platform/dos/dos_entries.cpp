// Directory entries by name: delete, rename, make and remove directory, existence test.
// DOS semantics where the host's differ: delete removes files only, rename never replaces,
// a directory is removed only when empty. Delete, rename and remove act on the directory entry
// named, so a symbolic link inside the drive is removed or renamed itself, never its target.
#include "platform/dos/dos_internal.h"

#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool Fail(int code) {
    SetDosError(code);
    return false;
}

// Resolves a path that must name an existing entry; the error is set otherwise.
bool ResolveExisting(const char* path, HostPath* p) {
    if (!ResolveDosPath(path, p)) return false;
    return p->exists || Fail(MissingError(p));
}

// Renames without ever replacing `to`. renameat2 makes the check and the rename one step; on a
// file system without it the check is made just before.
bool RenameNoReplace(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return Fail(DOS_ERR_FILE_EXISTS);
    if (errno != EINVAL && errno != ENOSYS) return Fail(DOS_ERR_ACCESS_DENIED);
    struct stat st;
    if (lstat(to, &st) == 0) return Fail(DOS_ERR_FILE_EXISTS);
    return rename(from, to) == 0 || Fail(DOS_ERR_ACCESS_DENIED);
}

// True when two host entries are one name in one directory, spelled with different case.
bool SameEntryIgnoringCase(const char* a, const char* b) {
    const char* slashA = strrchr(a, '/');
    const char* slashB = strrchr(b, '/');
    return slashA && slashB && slashA - a == slashB - b && strncmp(a, b, slashA - a) == 0 &&
           strcasecmp(slashA + 1, slashB + 1) == 0;
}

// Replaces the last component of a host entry path with the spelling the caller gave.
bool Respell(HostPath* target, const char* dosPath) {
    DosPath given;
    if (!ParseDosPath(dosPath, &given) || given.count == 0) return false;
    char* slash = strrchr(target->entry, '/');
    int room = static_cast<int>(sizeof target->entry - (slash + 1 - target->entry));
    return CopyText(slash + 1, room, given.components[given.count - 1]);
}

}  // namespace

bool DosDelete(const char* path) {
    DosLock lock;
    if (InjectedFaultFires()) return false;
    HostPath* p = ScratchPath(0);
    if (!ResolveExisting(path, p)) return false;
    if (p->isDir) return Fail(DOS_ERR_ACCESS_DENIED);
    return unlink(p->entry) == 0 || Fail(DOS_ERR_ACCESS_DENIED);
}

bool DosRename(const char* from, const char* to) {
    DosLock lock;
    if (InjectedFaultFires()) return false;
    HostPath* source = ScratchPath(0);
    HostPath* target = ScratchPath(1);
    if (!ResolveExisting(from, source)) return false;
    if (!ResolveDosPath(to, target)) return false;
    if (source->atRoot || target->atRoot) return Fail(DOS_ERR_ACCESS_DENIED);
    if (source->drive != target->drive) return Fail(DOS_ERR_NOT_SAME_DEVICE);
    if (!target->exists && !target->parentExists) return Fail(DOS_ERR_PATH_NOT_FOUND);
    if (target->exists) {
        // Found ignoring case, the target may be the source itself: then only the spelling
        // changes, to the one given.
        if (!SameEntryIgnoringCase(source->entry, target->entry)) return Fail(DOS_ERR_FILE_EXISTS);
        if (!Respell(target, to)) return Fail(DOS_ERR_PATH_NOT_FOUND);
        if (strcmp(source->entry, target->entry) == 0) return true;
        return rename(source->entry, target->entry) == 0 || Fail(DOS_ERR_ACCESS_DENIED);
    }
    return RenameNoReplace(source->entry, target->entry);
}

bool DosMakeDir(const char* path) {
    DosLock lock;
    HostPath* p = ScratchPath(0);
    if (!ResolveDosPath(path, p)) return false;
    if (p->exists) return Fail(DOS_ERR_ACCESS_DENIED);
    if (!p->parentExists) return Fail(DOS_ERR_PATH_NOT_FOUND);
    return mkdir(p->entry, 0777) == 0 || Fail(DOS_ERR_ACCESS_DENIED);
}

bool DosRemoveDir(const char* path) {
    DosLock lock;
    HostPath* p = ScratchPath(0);
    if (!ResolveDosPath(path, p)) return false;
    if (!p->exists || !p->isDir) return Fail(DOS_ERR_PATH_NOT_FOUND);
    if (p->atRoot) return Fail(DOS_ERR_ACCESS_DENIED);
    // rmdir itself refuses a directory that still holds entries (and a link to one).
    return rmdir(p->entry) == 0 || Fail(DOS_ERR_ACCESS_DENIED);
}

bool DosExists(const char* path) {
    DosLock lock;
    return ResolveExisting(path, ScratchPath(0));
}
