// The platform under a fuzz target: the manual clock standing at a fixed local time, and drive C:
// mapped to a fresh temporary directory (in /dev/shm when the host has it) that is removed when
// the fuzzer exits. Inputs run one
// after another in one process, so every target resets the tables it uses before each input.
#pragma once
#include <cstddef>

// Once, from LLVMFuzzerInitialize.
void FuzzPlatformStart();
// Host directory of drive C: (canonical, no trailing "/").
const char* FuzzDriveDir();
// Host directory that holds the drive's directory: a place outside every drive.
const char* FuzzBaseDir();
// Writes a file below the drive's directory ("/" separates), creating its directories.
void FuzzWriteFile(const char* relPath, const void* bytes, size_t n);
// The same below the base directory, outside the drive.
void FuzzWriteOutside(const char* relPath, const void* bytes, size_t n);
