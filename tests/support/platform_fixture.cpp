/*
 * Builds and clears away the emulated DOS surroundings of one test: a host temporary directory
 * mapped as C:, the DOS tables and the clock. SetUp has to come first, because the other methods
 * all work on the path it stores in dir. TearDown looks for open handles and searches before it
 * resets the tables, and only then deletes the directory.
 */
#include "tests/support/platform_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dos/dos_file.h"

void PlatformFixture::SetUp(bool autoAdvance) {
    ClockSetManual(&PLATFORM_FIXTURE_START, autoAdvance);
    DosReset();
    std::string pattern = (std::filesystem::temp_directory_path() / "ozni-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable copy that ends
    // in NUL.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    std::string canonical = std::filesystem::canonical(name.data()).string();
    ASSERT_LT(canonical.size(), sizeof dir);
    snprintf(dir, sizeof dir, "%s", canonical.c_str());
    DosMapDrive('C', dir);
}

void PlatformFixture::TearDown() {
    EXPECT_EQ(DosOpenHandles(), 0) << "a test left a DOS file handle open";
    EXPECT_EQ(DosActiveSearches(), 0) << "a test left a find first/next search open";
    DosReset();
    std::error_code ignored;
    if (dir[0]) std::filesystem::remove_all(dir, ignored);
    dir[0] = '\0';
    ClockSetHost();
}

const char* PlatformFixture::DriveDir() { return dir; }

void PlatformFixture::WriteFile(const char* relPath, const char* bytes, size_t n) {
    std::filesystem::path path = std::filesystem::path(dir) / relPath;
    std::filesystem::create_directories(path.parent_path());
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(bytes, 1, n, f), n);
    fclose(f);
}
