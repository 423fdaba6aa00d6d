/*
 * Gives the fuzz targets a fixed clock and a throwaway directory tree whose "drive" subdirectory
 * becomes C:. FuzzPlatformStart has to run first, since the path getters and both writers build on
 * the two strings it fills.
 */
#include "fuzz/fuzz_platform.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/bios/bios_clock.h"
#include "platform/dos/dos_file.h"

namespace {

// Saturday 2026-03-14 10:00:00, as the unit tests' clock stands.
constexpr EmulatedTime FUZZ_START = {2026, 3, 14, 6, 10, 0, 0, 0};

std::string Base;
std::string Drive;

void RemoveTree() {
    std::error_code ignored;
    if (!Base.empty()) std::filesystem::remove_all(Base, ignored);
}

// A directory that can't be created shows up as the failed fopen; "wb" empties an existing file
// first.
void WriteBelow(const std::string& dir, const char* relPath, const void* bytes, size_t n) {
    std::filesystem::path path = std::filesystem::path(dir) / relPath;
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    FILE* f = fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(fwrite(bytes, 1, n, f) == n);
    fclose(f);
}

}  // namespace

void FuzzPlatformStart() {
    ClockSetManual(&FUZZ_START, false);
    DosReset();
    // In memory where the host offers it: inputs write files at the rate they run.
    std::error_code ignored;
    std::filesystem::path tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path(ignored);
    std::string pattern = (tmp / "ozni-fuzz-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the real name.
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    // Resolving links here lets a realpath below the drive be compared with it by prefix.
    Base = std::filesystem::canonical(pattern).string();
    Drive = Base + "/drive";
    std::filesystem::create_directory(Drive);
    // Registered after Base was constructed, so it runs before that string is destroyed.
    atexit(RemoveTree);
    DosMapDrive('C', Drive.c_str());
}

const char* FuzzDriveDir() { return Drive.c_str(); }

const char* FuzzBaseDir() { return Base.c_str(); }

void FuzzWriteFile(const char* relPath, const void* bytes, size_t n) { WriteBelow(Drive, relPath, bytes, n); }

void FuzzWriteOutside(const char* relPath, const void* bytes, size_t n) { WriteBelow(Base, relPath, bytes, n); }
