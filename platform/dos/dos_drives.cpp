// Drive letters mapped to host directories, drive probe and free space.
#include "platform/dos/dos_internal.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>

namespace {

constexpr int DRIVE_LETTERS = 26;

struct DriveSlot {
    bool mapped;
    char dir[PATH_MAX];   // canonical when the directory existed at mapping time
};

// DriveTable: one slot per letter A..Z from the environment (read once, at first use), and one
// per letter set by DosMapDrive, which wins over the environment until DosReset.
struct DriveTable {
    bool environmentRead;
    DriveSlot environment[DRIVE_LETTERS];
    bool overridden[DRIVE_LETTERS];
    DriveSlot test[DRIVE_LETTERS];
    bool freeLimited[DRIVE_LETTERS];     // DosLimitFreeSpace: reported free space is capped
    uint64_t freeLimit[DRIVE_LETTERS];
};

DriveTable g_drives;

void MapSlot(DriveSlot* slot, const char* dir) {
    // A slot that stays unmapped is only read, never written: each slot's directory is a page of
    // its own, and the letters nobody maps then cost no memory.
    if (!dir || !*dir) {
        if (slot->mapped) slot->mapped = false;
        return;
    }
    char canonical[PATH_MAX];
    const char* use = realpath(dir, canonical) ? canonical : dir;
    slot->mapped = CopyText(slot->dir, sizeof slot->dir, use);
}

void ReadEnvironment() {
    if (g_drives.environmentRead) return;
    g_drives.environmentRead = true;
    char name[] = "OZNI_DRIVE_?";
    for (int i = 0; i < DRIVE_LETTERS; ++i) {
        name[sizeof name - 2] = static_cast<char>('A' + i);
        MapSlot(&g_drives.environment[i], getenv(name));
    }
    // C: is the working directory the program was started in unless the environment names one.
    if (!g_drives.environment['C' - 'A'].mapped) {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) MapSlot(&g_drives.environment['C' - 'A'], cwd);
    }
}

int LetterIndex(char letter) {
    int up = toupper(static_cast<unsigned char>(letter));
    return up >= 'A' && up <= 'Z' ? up - 'A' : -1;
}

}  // namespace

const char* DriveHostDir(char letter) {
    int i = LetterIndex(letter);
    if (i < 0) return nullptr;
    ReadEnvironment();
    const DriveSlot* slot = g_drives.overridden[i] ? &g_drives.test[i] : &g_drives.environment[i];
    return slot->mapped ? slot->dir : nullptr;
}

void ResetDrives() {
    for (bool& o : g_drives.overridden) o = false;
    for (bool& l : g_drives.freeLimited) l = false;
}

void DosLimitFreeSpace(char letter, uint64_t bytes) {
    DosLock lock;
    int i = LetterIndex(letter);
    if (i < 0) return;
    g_drives.freeLimited[i] = true;
    g_drives.freeLimit[i] = bytes;
}

void DosMapDrive(char letter, const char* hostDir) {
    DosLock lock;
    int i = LetterIndex(letter);
    if (i < 0) return;
    g_drives.overridden[i] = true;
    MapSlot(&g_drives.test[i], hostDir);
    DistrustAll();   // a path trusted on the watches' word may lead elsewhere now
}

bool DosDriveExists(char letter) {
    DosLock lock;
    const char* dir = DriveHostDir(letter);
    struct stat st;
    return dir && stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

bool DosFreeSpace(char letter, uint64_t* freeBytes) {
    DosLock lock;
    const char* dir = DriveHostDir(letter);
    struct statvfs vfs;
    if (!dir || statvfs(dir, &vfs) != 0) {
        SetDosError(DOS_ERR_INVALID_DRIVE);
        return false;
    }
    *freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    int i = LetterIndex(letter);
    if (g_drives.freeLimited[i] && *freeBytes > g_drives.freeLimit[i]) *freeBytes = g_drives.freeLimit[i];
    return true;
}
