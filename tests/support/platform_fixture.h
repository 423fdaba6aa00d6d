// A platform in a known state for a test: the manual clock standing at a fixed local time, drive
// C: mapped to a fresh temporary directory (removed afterwards), every DOS table free.
//
//     PlatformFixture platform;          // or derive from PlatformTest
//     platform.SetUp();                  // in the test fixture's SetUp
//     platform.WriteFile("WEB/index.htm", "<p>", 3);
//     ... DosOpen("C:\\WEB\\INDEX.HTM", DOS_READ) ...
//     platform.TearDown();               // fails the test if a handle or search was left open
#pragma once
#include <gtest/gtest.h>

#include <cstddef>

#include "platform/bios/bios_clock.h"

// The local time the manual clock stands at after SetUp: Saturday 2026-03-14 10:00:00.00.
constexpr EmulatedTime PLATFORM_FIXTURE_START = {2026, 3, 14, 6, 10, 0, 0, 0};

struct PlatformFixture {
    // autoAdvance: every idle wait moves the clock one tick (time-outs pass at once).
    void SetUp(bool autoAdvance = false);
    void TearDown();
    // Host directory of drive C: (canonical, no trailing "/").
    const char* DriveDir();
    // Writes a file below the drive's directory ("/" separates), creating its directories.
    void WriteFile(const char* relPath, const char* bytes, size_t n);

    char dir[4096];
};

// The same as a GoogleTest fixture.
class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override { platform.SetUp(); }
    void TearDown() override { platform.TearDown(); }
    PlatformFixture platform;
};
