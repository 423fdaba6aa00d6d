// Directories: find first/next (order, "." and "..", attributes, sizes, times), rename that
// never replaces, delete of files only, make and remove directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/dos/dos_file.h"
#include "tests/support/platform_fixture.h"

namespace {

// Checks the DOS directory calls against a real host directory that serves as drive C. The tests
// lay out files through the host, call a service with a DOS path, then compare its result and
// DosLastError, and often go back to the host to see what is really on disk. That detour matters
// because the DOS calls ignore case and hide some entries, while the fixture's helpers pass names
// to the host as written. DosLastError is read right after the failing call it belongs to, before
// a later call can change it.
class DosDirTest : public PlatformTest {
protected:
    // The tests also get their directories this way: putting "DIR/b.txt" is all that brings DIR
    // into being. An empty text gives an empty file.
    void Put(const char* rel, const char* text) { platform.WriteFile(rel, text, strlen(text)); }
    std::string Host(const char* rel) { return std::string(platform.DriveDir()) + "/" + rel; }
    // The names a search yields, each followed by "/" for a directory, joined with spaces.
    static std::string List(const char* pattern, uint8_t attributes) {
        std::string out;
        DosFindData f;
        bool more = DosFindFirst(pattern, attributes, &f);
        // The limit of 100 entries ends the loop even if a faulty search kept yielding names, so
        // the test fails on the comparison instead of hanging.
        for (int i = 0; more && i < 100; ++i) {
            out += out.empty() ? "" : " ";
            out += f.name;
            if (f.attributes & DOS_ATTR_DIRECTORY) out += "/";
            more = DosFindNext(&f);
        }
        return out;
    }
    std::string Read(const char* rel) {
        FILE* f = fopen(Host(rel).c_str(), "rb");
        // A marker instead of an empty string, so that a missing file cannot pass for an empty
        // one.
        if (!f) return "<missing>";
        char buffer[64] = {};
        // Reads at most 63 bytes, enough for the short texts the tests write; longer contents
        // would come back cut.
        size_t n = fread(buffer, 1, sizeof buffer - 1, f);
        fclose(f);
        return std::string(buffer, n);
    }
};

TEST_F(DosDirTest, FindYieldsNamesInOrderWithDotsExceptAtTheRoot) {
    Put("DIR/b.txt", "bb");
    Put("DIR/A.TXT", "a");
    Put("DIR/c.dat", "ccc");
    Put("DIR/README", "r");
    // The file x is there to make Sub exist; no search below should list it, since a search does
    // not descend.
    Put("DIR/Sub/x", "x");
    Put("TOP.TXT", "t");
    struct Row {
        const char* pattern;
        uint8_t attributes;
        const char* names;
        const char* why;
    } rows[] = {
        {"C:\\DIR\\*.*", DOS_ATTR_DIRECTORY, "./ ../ A.TXT b.txt c.dat README Sub/",
         "dots first, then names ignoring case"},
        {"C:\\DIR\\*.*", 0, "A.TXT b.txt c.dat README", "without the directory attribute: files only"},
        {"c:/dir/*.TXT", 0, "A.TXT b.txt", "wildcards match ignoring case"},
        {"C:\\DIR\\README.*", 0, "README", "\"name.*\" matches a name without extension"},
        {"C:\\DIR\\?.txt", 0, "A.TXT b.txt", "\"?\" is one character"},
        {"C:\\DIR\\SUB", DOS_ATTR_DIRECTORY, "Sub/", "a plain name finds that entry"},
        {"C:\\DIR\\", DOS_ATTR_DIRECTORY, "./ ../ A.TXT b.txt c.dat README Sub/", "no name: all"},
        {"C:\\*.*", DOS_ATTR_DIRECTORY, "DIR/ TOP.TXT", "no \".\" or \"..\" at a drive root"},
        {"*.*", DOS_ATTR_DIRECTORY, "DIR/ TOP.TXT", "the current directory is the root"},
        {"C:\\DIR\\Sub\\..\\..\\*.*", DOS_ATTR_DIRECTORY, "DIR/ TOP.TXT", "\"..\" back to the root"},
        {"C:\\DIR\\*.xyz", 0, "", "nothing matches"},
    };
    // Comparing the joined string checks order as well as content. README has to come after c.dat
    // here, whereas plain byte order would put its capital R before the small b of b.txt.
    for (const Row& r : rows) EXPECT_EQ(List(r.pattern, r.attributes), r.names) << r.why;
}

TEST_F(DosDirTest, FindReportsSizeDateAndTime) {
    Put("F/DATA.BIN", "0123456789");
    struct tm local = {};
    // struct tm counts years from 1900 and months from 0, so month 4 is May and must come back as
    // 5 in the DOS date.
    local.tm_year = 2024 - 1900;
    local.tm_mon = 4;
    local.tm_mday = 6;
    local.tm_hour = 7;
    local.tm_min = 8;
    local.tm_sec = 11;
    // A negative value lets mktime work out whether daylight saving applies, so the hour stays 7
    // in whatever time zone the test runs.
    local.tm_isdst = -1;
    struct utimbuf times = {mktime(&local), mktime(&local)};
    ASSERT_EQ(utime(Host("F/DATA.BIN").c_str(), &times), 0);
    DosFindData f;
    ASSERT_TRUE(DosFindFirst("C:\\F\\DATA.BIN", 0, &f));
    EXPECT_STREQ(f.name, "DATA.BIN");
    EXPECT_EQ(f.size, 10u);
    EXPECT_EQ(f.attributes, 0);
    // Years count from 1980 in the top bits: 44 << 9 is 22528, May adds 160 and the day 6, giving
    // 22694.
    EXPECT_EQ(f.date, (2024 - 1980) << 9 | 5 << 5 | 6);
    // Seconds are stored halved in five bits, so 11 becomes 5 and would read back as 10.
    EXPECT_EQ(f.time, 7 << 11 | 8 << 5 | 11 / 2) << "two-second resolution";
    EXPECT_FALSE(DosFindNext(&f));
    EXPECT_EQ(DosLastError(), DOS_ERR_NO_MORE_FILES);
}

TEST_F(DosDirTest, FindFailuresLeaveNoSearchRunning) {
    DosFindData f;
    EXPECT_FALSE(DosFindFirst("C:\\NODIR\\*.*", 0, &f));
    EXPECT_EQ(DosLastError(), DOS_ERR_PATH_NOT_FOUND);
    EXPECT_FALSE(DosFindFirst("C:\\*.none", 0, &f));
    EXPECT_EQ(DosLastError(), DOS_ERR_NO_MORE_FILES);
    EXPECT_FALSE(DosFindFirst("C:\\A:*.*", 0, &f));
    EXPECT_FALSE(DosFindFirst("Q:\\*.*", 0, &f));
    EXPECT_EQ(DosLastError(), DOS_ERR_INVALID_DRIVE);
    // Counts over all the failed calls above: a search that never yielded a name must not keep a
    // slot.
    EXPECT_EQ(DosActiveSearches(), 0);
}

TEST_F(DosDirTest, ASearchFollowsChangesMadeWhileItRuns) {
    Put("D/a", "");
    Put("D/b", "");
    Put("D/c", "");
    DosFindData f;
    ASSERT_TRUE(DosFindFirst("C:\\D\\*.*", 0, &f));
    EXPECT_STREQ(f.name, "a");
    ASSERT_TRUE(DosDelete("C:\\D\\b"));
    // The search goes on from the last name returned, "a", not from a list taken at the start.
    // "bb" sorts between "a" and "c", so it is still ahead.
    Put("D/bb", "");   // after the name returned last: yielded in its place
    Put("D/0", "");    // before it: not yielded any more
    std::string rest;
    while (DosFindNext(&f)) rest += std::string(f.name) + " ";
    EXPECT_EQ(rest, "bb c ");
}

TEST_F(DosDirTest, AbandonedSearchesNeverBlockNewOnes) {
    Put("S/one", "");
    Put("S/two", "");
    // None of these is closed before the next begins, as a caller that stops early would leave
    // them.
    DosFindData searches[12];
    for (DosFindData& f : searches) ASSERT_TRUE(DosFindFirst("C:\\S\\*.*", 0, &f));
    // The table holds fewer searches: the oldest ones were ended to make room.
    EXPECT_FALSE(DosFindNext(&searches[0]));
    // The newest search must survive the making of room; it has already returned "one", so "two"
    // is next.
    EXPECT_TRUE(DosFindNext(&searches[11]));
    EXPECT_STREQ(searches[11].name, "two");
    // Closes the ended searches along with the live ones, so closing one that has lost its place
    // must not upset the count.
    for (DosFindData& f : searches) DosFindClose(&f);
    EXPECT_EQ(DosActiveSearches(), 0);
}

TEST_F(DosDirTest, RenameNeverReplaces) {
    Put("A.TXT", "a");
    Put("B.TXT", "b");
    Put("DIR/x", "x");
    EXPECT_FALSE(DosRename("A.TXT", "B.TXT"));
    EXPECT_EQ(DosLastError(), DOS_ERR_FILE_EXISTS);
    EXPECT_FALSE(DosRename("A.TXT", "b.txt")) << "the target found ignoring case exists too";
    EXPECT_EQ(Read("A.TXT"), "a");
    EXPECT_EQ(Read("B.TXT"), "b");
    EXPECT_FALSE(DosRename("A.TXT", "C:\\NODIR\\A.TXT"));
    EXPECT_EQ(DosLastError(), DOS_ERR_PATH_NOT_FOUND);
    EXPECT_FALSE(DosRename("MISSING.TXT", "M2.TXT"));
    EXPECT_EQ(DosLastError(), DOS_ERR_FILE_NOT_FOUND);
    // A sibling of drive C's directory, not a child, so the second drive does not show up in C's
    // listings.
    std::string other = std::string(platform.DriveDir()) + "-d";
    std::filesystem::create_directories(other);
    DosMapDrive('D', other.c_str());
    EXPECT_FALSE(DosRename("A.TXT", "D:\\A.TXT"));
    EXPECT_EQ(DosLastError(), DOS_ERR_NOT_SAME_DEVICE);
    std::filesystem::remove_all(other);
    // Allowed: a new name, another directory of the drive, a directory, a change of case only.
    EXPECT_TRUE(DosRename("a.txt", "C:\\DIR\\Moved.txt"));
    EXPECT_EQ(Read("DIR/Moved.txt"), "a");
    EXPECT_TRUE(DosRename("DIR", "Folder"));
    EXPECT_EQ(Read("Folder/x"), "x");
    // Source and target find the same entry when case is ignored, so the check for an existing
    // target must not count the file itself.
    EXPECT_TRUE(DosRename("B.TXT", "b.Txt"));
    EXPECT_EQ(Read("b.Txt"), "b");
    // Shows that the new spelling is what the host stores and that no second copy under the old
    // name remains.
    EXPECT_EQ(List("C:\\*.*", 0), "b.Txt");
}

TEST_F(DosDirTest, DeleteRemovesFilesOnly) {
    Put("F.TXT", "f");
    Put("DIR/x", "x");
    // The link's target is relative, so it resolves beside the link, inside the drive directory.
    ASSERT_EQ(symlink("F.TXT", Host("LINK").c_str()), 0);
    EXPECT_FALSE(DosDelete("DIR"));
    EXPECT_EQ(DosLastError(), DOS_ERR_ACCESS_DENIED);
    EXPECT_TRUE(std::filesystem::exists(Host("DIR/x")));
    EXPECT_TRUE(DosDelete("LINK")) << "a link is removed itself";
    EXPECT_EQ(Read("F.TXT"), "f") << "its target stays";
    EXPECT_TRUE(DosDelete("f.txt"));
    EXPECT_FALSE(DosExists("F.TXT"));
    EXPECT_FALSE(DosDelete("F.TXT"));
    EXPECT_EQ(DosLastError(), DOS_ERR_FILE_NOT_FOUND);
}

TEST_F(DosDirTest, DirectoriesAreMadeOnceAndRemovedOnlyWhenEmpty) {
    EXPECT_TRUE(DosMakeDir("C:\\NewDir"));
    EXPECT_TRUE(DosExists("C:\\NEWDIR"));
    EXPECT_FALSE(DosMakeDir("C:\\newdir")) << "exists already, in another case";
    EXPECT_EQ(DosLastError(), DOS_ERR_ACCESS_DENIED);
    EXPECT_FALSE(DosMakeDir("C:\\NODIR\\SUB"));
    EXPECT_EQ(DosLastError(), DOS_ERR_PATH_NOT_FOUND);
    Put("NewDir/file", "x");
    EXPECT_FALSE(DosRemoveDir("NEWDIR")) << "not empty";
    EXPECT_EQ(DosLastError(), DOS_ERR_ACCESS_DENIED);
    EXPECT_TRUE(std::filesystem::exists(Host("NewDir/file")));
    EXPECT_FALSE(DosRemoveDir("NEWDIR\\FILE")) << "a file is not a directory";
    EXPECT_EQ(DosLastError(), DOS_ERR_PATH_NOT_FOUND);
    EXPECT_FALSE(DosRemoveDir("C:\\")) << "never the drive's root";
    EXPECT_FALSE(DosRemoveDir("C:\\..")) << "nor the root reached by climbing";
    EXPECT_TRUE(std::filesystem::exists(platform.DriveDir()));
    // The directory has to be emptied first; the same removal was refused above while the file was
    // there.
    ASSERT_TRUE(DosDelete("NEWDIR\\FILE"));
    EXPECT_TRUE(DosRemoveDir("newdir"));
    EXPECT_FALSE(DosExists("NEWDIR"));
}

}  // namespace

// DOS has files and directories only. A FIFO in a directory is not listed and does not exist for
// any service; an open never waits for a writer on it (a blocking open would hang this test).
TEST_F(DosDirTest, OnlyFilesAndDirectoriesAreDosEntries) {
    Put("DIR/a.txt", "a");
    ASSERT_EQ(mkfifo(Host("DIR/pipe").c_str(), 0600), 0);
    // Reaches the FIFO through a link, so a check of the link itself, without following it, would
    // not be enough to find out what it leads to.
    ASSERT_EQ(symlink("pipe", Host("DIR/topipe").c_str()), 0);
    EXPECT_EQ(List("C:\\DIR\\*.*", DOS_ATTR_DIRECTORY), "./ ../ a.txt");
    EXPECT_EQ(List("C:\\DIR\\P*", 0), "");
    for (const char* path : {"C:\\DIR\\pipe", "C:\\DIR\\PIPE", "C:\\DIR\\TOPIPE"}) {
        for (int mode : {DOS_READ, DOS_WRITE, DOS_READWRITE}) {
            EXPECT_LT(DosOpen(path, mode), 0) << path << " mode " << mode;
            EXPECT_EQ(DosLastError(), DOS_ERR_FILE_NOT_FOUND) << path << " mode " << mode;
        }
        EXPECT_FALSE(DosExists(path)) << path;
        EXPECT_LT(DosCreate(path), 0) << path << ": a create opens no FIFO either";
        EXPECT_FALSE(DosDelete(path)) << path;
        EXPECT_FALSE(DosRename(path, "C:\\DIR\\moved")) << path;
    }
    // DosExists reports this name as absent, yet the rename must still refuse it: a plain host
    // rename would silently replace the FIFO with a.txt.
    EXPECT_FALSE(DosRename("C:\\DIR\\a.txt", "C:\\DIR\\pipe")) << "the name is taken on the host";
    EXPECT_EQ(Read("DIR/a.txt"), "a");
    struct stat st;
    ASSERT_EQ(stat(Host("DIR/pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is left as it was";
}
