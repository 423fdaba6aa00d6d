// The directory where a resident program and its local programs meet: its name and its checks.
#include "platform/dos/dos_resident.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

bool DosRunDirName(char* out, int size) {
    const char* given = getenv("OZNI_RUNDIR");
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    int n;
    if (given != nullptr && given[0] != '\0') n = snprintf(out, size, "%s", given);
    else if (runtime != nullptr && runtime[0] != '\0') n = snprintf(out, size, "%s/ozni", runtime);
    else n = snprintf(out, size, "/tmp/ozni-%u", static_cast<unsigned>(getuid()));
    return n >= 0 && n < size;
}

int DosRunDirCheck(char* out, int size) {
    if (!DosRunDirName(out, size)) return DOS_RUNDIR_TOO_LONG;
    if (mkdir(out, 0700) != 0 && errno != EEXIST) return DOS_RUNDIR_NOT_MADE;
    // A directory that someone else made (in /tmp, say) is not ours to use, and one that others
    // may write into lets them replace what the server keeps there. Either way it stays as it is:
    // its mode may be what its owner wants for other programs.
    struct stat st;
    if (lstat(out, &st) != 0 || !S_ISDIR(st.st_mode)) return DOS_RUNDIR_NOT_DIRECTORY;
    if (st.st_uid != getuid()) return DOS_RUNDIR_OTHER_OWNER;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return DOS_RUNDIR_OPEN_TO_OTHERS;
    return DOS_RUNDIR_OK;
}

bool DosRunDir(char* out, int size) { return DosRunDirCheck(out, size) == DOS_RUNDIR_OK; }
