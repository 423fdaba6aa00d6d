// Path resolution seen through the services: which file a DOS path opens, and which paths are
// refused. Every file holds its own name, so reading it shows which one was found.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/dos/dos_file.h"
#include "tests/support/platform_fixture.h"

namespace {

// Builds a small host tree around drive C: and lets the tests reach it by DOS paths, then checks
// on the host what really happened. SetUp lays out mixed-case names, a pair differing only in
// case, a second drive, a directory outside both, and links leading inside and outside. Path tests
// go through Open, which turns a path into the found file's text or a DOS error. Tests that create
// or delete look at the host directories afterwards, because a refused call must also leave no
// trace there.
class DosPathTest : public PlatformTest {
protected:
    // The base set-up comes first because the steps below write into the drive directory and
    // derive the two outside names from it.
    void SetUp() override {
        PlatformTest::SetUp();
        Put("ROOT.TXT");
        Put("WEB/Index.htm");
        Put("WEB/sub/Page.htm");
        // These two names need a host file system that tells case apart; elsewhere the second Put
        // would overwrite the first, and the rows for exact matches would mean nothing.
        Put("dup.txt");
        Put("DUP.TXT");
        // A second drive and a directory outside every drive, reached only by links.
        outside = std::string(platform.DriveDir()) + "-outside";
        // Both extra directories are siblings whose names begin with the drive directory's full
        // path. A containment check that compared bare string prefixes, without a separator behind
        // them, would wrongly count them as inside.
        drive = std::string(platform.DriveDir()) + "-d";
        std::filesystem::create_directories(outside);
        std::filesystem::create_directories(drive);
        // Six bytes; a later test compares the file size with 6 to show that nothing truncated it.
        WriteHost(outside + "/secret.txt", "secret");
        WriteHost(drive + "/D.TXT", "D.TXT");
        DosMapDrive('D', drive.c_str());
        Link(outside.c_str(), "OUT");
        Link((outside + "/secret.txt").c_str(), "OUTFILE");
        // A relative target is resolved from the link's own directory, so this leads to WEB in the
        // drive root, while the other links here hold absolute host paths.
        Link("WEB", "INLINK");
        Link((std::string(platform.DriveDir()) + "/ROOT.TXT").c_str(), "ROOTLINK");
        // symlink does not require its target to exist, and this target must stay missing: its
        // appearance would show that a create had followed the link.
        Link((outside + "/created-through-link").c_str(), "DANGLE");
    }
    // The outside and D: directories lie beside the drive directory, not in it, so they are
    // removed here by name.
    void TearDown() override {
        PlatformTest::TearDown();
        std::filesystem::remove_all(outside);
        std::filesystem::remove_all(drive);
    }
    // The content is the name exactly as passed, with "/" and its case and without a NUL, so
    // Put("WEB/Index.htm") is read back as "WEB/Index.htm" whatever DOS path opened it.
    void Put(const char* rel) { platform.WriteFile(rel, rel, strlen(rel)); }
    // Writes by host path, past the DOS calls. A failed ASSERT returns from this helper alone, so
    // the caller carries on with the file missing but the test marked as failed.
    static void WriteHost(const std::string& path, const char* text) {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }
    void Link(const char* target, const char* name) {
        ASSERT_EQ(symlink(target, (std::string(platform.DriveDir()) + "/" + name).c_str()), 0);
    }
    // The text of the file a path opens, or "" with the DOS error in *error.
    static std::string Open(const char* path, int* error) {
        int h = DosOpen(path, DOS_READ);
        *error = h < 0 ? DosLastError() : 0;
        if (h < 0) return "";
        char buffer[64] = {};
        // At most 63 bytes are read, more than any text in these tests. A read that fails after a
        // good open also gives "", but with *error at 0, so the error tells a refused open from an
        // empty result.
        int32_t n = DosRead(h, buffer, sizeof buffer - 1);
        DosClose(h);
        return std::string(buffer, n > 0 ? n : 0);
    }
    std::string outside, drive;
};

TEST_F(DosPathTest, PathsOpenTheFileTheyName) {
    // Each "..\" at the root stays at the root, so this path and the next both name ROOT.TXT once
    // resolved, and length is what separates them.
    std::string longInside = "C:\\";
    for (int i = 0; i < 80; ++i) longInside += "..\\";
    longInside += "ROOT.TXT";   // 247 characters: accepted
    std::string tooLong = "C:\\";
    for (int i = 0; i < 90; ++i) tooLong += "..\\";
    tooLong += "ROOT.TXT";      // 281 characters: refused rather than cut to another path
    // The rows store bare c_str() pointers, so these strings are named locals that outlive the
    // table.
    std::string hostAbsolute = outside + "/secret.txt";
    struct Row {
        const char* path;
        const char* opens;   // the file's text, or nullptr when the open fails
        // Compared just in rows where opens is nullptr; the 0 in the other rows is a filler.
        int error;
        const char* why;
    } rows[] = {
        {"C:\\WEB\\Index.htm", "WEB/Index.htm", 0, "exact spelling"},
        {"C:\\WEB\\INDEX.HTM", "WEB/Index.htm", 0, "upper case finds a mixed-case name"},
        {"c:\\web\\index.htm", "WEB/Index.htm", 0, "lower case finds it too, drive letter as well"},
        {"\\WEB\\sub\\PAGE.HTM", "WEB/sub/Page.htm", 0, "rooted path without a drive is on C:"},
        {"WEB\\SUB\\page.htm", "WEB/sub/Page.htm", 0, "relative to the current directory C:\\"},
        {"C:WEB\\Index.htm", "WEB/Index.htm", 0, "drive-relative form"},
        {"C:/WEB/sub/Page.htm", "WEB/sub/Page.htm", 0, "\"/\" separates like \"\\\""},
        {"C:\\\\WEB\\\\Index.htm", "WEB/Index.htm", 0, "doubled separators"},
        {"C:\\WEB\\.\\sub\\..\\Index.htm", "WEB/Index.htm", 0, "\".\" and \"..\" inside the drive"},
        {"dup.txt", "dup.txt", 0, "exact match wins over an entry equal ignoring case"},
        {"DUP.TXT", "DUP.TXT", 0, "the same the other way round"},
        {"Dup.Txt", "dup.txt", 0, "no exact match: the name in lower case comes next"},
        {"dUP.TXT", "dup.txt", 0, "whatever the spelling, lower case is tried before a scan"},
        {"..\\..\\ROOT.TXT", "ROOT.TXT", 0, "\"..\" at the root stays at the root"},
        {"C:\\..\\..", nullptr, DOS_ERR_ACCESS_DENIED, "climbing out lands on the root, a directory"},
        {"C:\\WEB\\..\\..\\..\\ROOT.TXT", "ROOT.TXT", 0, "deeper climbing stays inside too"},
        {"..\\..\\secret.txt", nullptr, DOS_ERR_FILE_NOT_FOUND, "the outside file is not reached"},
        {hostAbsolute.c_str(), nullptr, DOS_ERR_PATH_NOT_FOUND, "a host absolute path is a path on C:"},
        {"C:\\OUT\\secret.txt", nullptr, DOS_ERR_ACCESS_DENIED, "a link to a directory outside"},
        {"C:\\OUTFILE", nullptr, DOS_ERR_ACCESS_DENIED, "a link to a file outside"},
        {"C:\\INLINK\\INDEX.HTM", "WEB/Index.htm", 0, "a link inside the drive is followed"},
        {"C:\\ROOTLINK", "ROOT.TXT", 0, "an absolute link that stays inside"},
        {"C:\\INLINK\\..\\ROOT.TXT", "ROOT.TXT", 0, "\"..\" after a link is resolved on the DOS path"},
        {"C:\\WEB:\\Index.htm", nullptr, DOS_ERR_PATH_NOT_FOUND, "\":\" in the middle"},
        {"WEB\\Index.htm:x", nullptr, DOS_ERR_PATH_NOT_FOUND, "\":\" at the end"},
        {"CC:\\ROOT.TXT", nullptr, DOS_ERR_PATH_NOT_FOUND, "\":\" after two letters is not a drive"},
        {"D:\\d.txt", "D.TXT", 0, "another mapped drive"},
        {"Q:\\ROOT.TXT", nullptr, DOS_ERR_INVALID_DRIVE, "a drive without a mapping"},
        {"C:\\WEB\\MISSING.HTM", nullptr, DOS_ERR_FILE_NOT_FOUND, "missing file in an existing directory"},
        {"C:\\NODIR\\Index.htm", nullptr, DOS_ERR_PATH_NOT_FOUND, "missing directory"},
        {"C:\\ROOT.TXT\\X", nullptr, DOS_ERR_PATH_NOT_FOUND, "a file used as a directory"},
        {"C:\\WEB", nullptr, DOS_ERR_ACCESS_DENIED, "a directory does not open as a file"},
        {"", nullptr, DOS_ERR_PATH_NOT_FOUND, "empty path"},
        {longInside.c_str(), "ROOT.TXT", 0, "a long path within the limit"},
        {tooLong.c_str(), nullptr, DOS_ERR_PATH_NOT_FOUND, "an over-long path is refused, not cut"},
    };
    for (const Row& r : rows) {
        int error = -1;
        std::string text = Open(r.path, &error);
        // A row that should open compares the text alone, which is enough: a failed open gives "",
        // and no expected text is empty.
        if (r.opens) {
            EXPECT_EQ(text, r.opens) << r.why << ": " << r.path;
        } else {
            EXPECT_EQ(error, r.error) << r.why << ": " << r.path;
        }
    }
}

// A name whose spelling as given missed is opened in lower case at once while its directory is
// unchanged; a file created later in the spelling given must still win, as the exact spelling does.
TEST_F(DosPathTest, AFileCreatedInTheSpellingGivenWinsOverOneFoundInLowerCaseBefore) {
    // Just the lower-case name exists at first, so asking for PAGE.HTM misses as spelled and has
    // to fall back.
    Put("OLD/page.htm");
    // A second path to the same directory, to show that what is remembered about a miss stays
    // right by whichever path the file is asked for.
    Link("OLD", "OLDLINK");
    std::string dir = std::string(platform.DriveDir()) + "/OLD";
    // Only a directory that has not changed for a while is remembered: wait until it is old.
    for (int i = 0; i < 100; ++i) {
        struct stat st;
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        // Adding or removing an entry moves both times. They count whole seconds, so a difference
        // of 3 means more than 2 real seconds have passed. The loop gives up after about ten
        // seconds and the test goes on regardless.
        if (time(nullptr) - st.st_ctime >= 3 && time(nullptr) - st.st_mtime >= 3) break;
        usleep(100000);
    }
    int error = -1;
    EXPECT_EQ(Open("C:\\OLD\\PAGE.HTM", &error), "OLD/page.htm") << "found in lower case";
    EXPECT_EQ(Open("C:\\OLD\\PAGE.HTM", &error), "OLD/page.htm") << "again, with the miss remembered";
    EXPECT_EQ(Open("C:\\OLDLINK\\PAGE.HTM", &error), "OLD/page.htm") << "the same directory through a link";
    // Creating the file changes the directory, so the miss remembered above no longer holds. There
    // is no wait here: the very next open must already see the new file.
    Put("OLD/PAGE.HTM");
    EXPECT_EQ(Open("C:\\OLDLINK\\PAGE.HTM", &error), "OLD/PAGE.HTM") << "the exact spelling, created since";
    EXPECT_EQ(Open("C:\\OLD\\PAGE.HTM", &error), "OLD/PAGE.HTM") << "by either path";
    EXPECT_EQ(Open("C:\\OLD\\page.htm", &error), "OLD/page.htm") << "each spelling its own file";
    // Removed on the host, not through a DOS call, so the change can be noticed only from the
    // directory itself.
    ASSERT_EQ(unlink((dir + "/PAGE.HTM").c_str()), 0);
    EXPECT_EQ(Open("C:\\OLD\\PAGE.HTM", &error), "OLD/page.htm") << "the exact one removed again";
    ASSERT_EQ(unlink((dir + "/page.htm").c_str()), 0);
    // Page.htm is neither the spelling asked for nor its lower-case form, so the open succeeds
    // only if the directory is searched ignoring case.
    Put("OLD/Page.htm");
    EXPECT_EQ(Open("C:\\OLD\\PAGE.HTM", &error), "OLD/Page.htm") << "the lower-case one replaced by another spelling";
    ASSERT_EQ(unlink((dir + "/Page.htm").c_str()), 0);
    EXPECT_EQ(Open("C:\\OLD\\PAGE.HTM", &error), "");
    EXPECT_EQ(error, DOS_ERR_FILE_NOT_FOUND) << "none left";
}

TEST_F(DosPathTest, NothingIsCreatedOrChangedOutsideTheDrive) {
    // A plain host create follows a link whose target is missing and makes that target, so the
    // refusal has to come before the host is asked to create anything.
    EXPECT_LT(DosCreate("C:\\DANGLE"), 0) << "a dangling link would create its target";
    EXPECT_FALSE(std::filesystem::exists(outside + "/created-through-link"));
    // Here the last name is ordinary and the directory above it is the link, so checking the final
    // component alone would not be enough.
    EXPECT_LT(DosCreate("C:\\OUT\\new.txt"), 0);
    EXPECT_FALSE(DosMakeDir("C:\\OUT\\newdir"));
    EXPECT_FALSE(DosDelete("C:\\OUT\\secret.txt"));
    EXPECT_FALSE(DosRename("C:\\OUT\\secret.txt", "C:\\STOLEN.TXT"));
    EXPECT_LT(DosCreate("C:\\OUTFILE"), 0) << "truncating through a link";
    // This covers the delete and the rename as well as the create: file_size throws if the file is
    // gone, and 6 bytes means it was not truncated.
    EXPECT_EQ(std::filesystem::file_size(outside + "/secret.txt"), 6u);
    EXPECT_EQ(std::filesystem::directory_iterator(outside)->path().filename(), "secret.txt");
    DosFindData found;
    // Listing is refused like changing, so names outside the drive do not show up in a search
    // either.
    EXPECT_FALSE(DosFindFirst("C:\\OUT\\*.*", DOS_ATTR_DIRECTORY, &found));
}

TEST_F(DosPathTest, NewNamesKeepTheSpellingGiven) {
    int h = DosCreate("C:\\WEB\\NewFile.Txt");
    ASSERT_GE(h, 0);
    DosClose(h);
    EXPECT_TRUE(std::filesystem::exists(std::string(platform.DriveDir()) + "/WEB/NewFile.Txt"));
    // The existing part of the path is matched ignoring case, so "web" finds WEB, while the new
    // last name is stored as typed.
    EXPECT_TRUE(DosMakeDir("c:\\web\\MixedDir"));
    EXPECT_TRUE(std::filesystem::is_directory(std::string(platform.DriveDir()) + "/WEB/MixedDir"));
    // Creating an existing name in another case reuses the existing file, as DOS would.
    h = DosCreate("C:\\WEB\\INDEX.HTM");
    ASSERT_GE(h, 0);
    DosClose(h);
    // The file held the 13 bytes of its own name, so a size of 0 proves that the create truncated
    // this one, and the next check that no second spelling appeared beside it.
    EXPECT_EQ(std::filesystem::file_size(std::string(platform.DriveDir()) + "/WEB/Index.htm"), 0u);
    EXPECT_FALSE(std::filesystem::exists(std::string(platform.DriveDir()) + "/WEB/INDEX.HTM"));
}

// The result is worked out from the path text and the drive mappings: D: is accepted because SetUp
// maps it, Q: is refused, and names that do not exist still get a result.
TEST_F(DosPathTest, TrueNames) {
    struct Row {
        const char* path;
        const char* name;   // nullptr: refused
        const char* why;
    } rows[] = {
        {"c:\\web\\..\\x.htm", "C:\\X.HTM", "upper case, \"..\" resolved"},
        {"\\a/b", "C:\\A\\B", "rooted path on C:, \"/\" separates"},
        {"d:a\\.\\b", "D:\\A\\B", "drive-relative, \".\" dropped"},
        {"C:", "C:\\", "the drive alone is its root"},
        {"C:\\..\\..", "C:\\", "\"..\" stays at the root"},
        {"nosuch\\file", "C:\\NOSUCH\\FILE", "no existence check"},
        {"C:\\A:B", nullptr, "\":\" in the middle"},
        {"Q:\\A", nullptr, "a drive without a mapping"},
    };
    for (const Row& r : rows) {
        char out[80];
        bool ok = DosTrueName(r.path, out, sizeof out);
        EXPECT_EQ(ok, r.name != nullptr) << r.why;
        // After a refusal the buffer is not looked at, and an unexpected refusal has already been
        // reported by the check above.
        if (r.name && ok) {
            EXPECT_STREQ(out, r.name) << r.why;
        }
    }
}

TEST_F(DosPathTest, ATrueNameThatDoesNotFitIsCutAndFails) {
    char out[12];
    memset(out, '#', sizeof out);
    // The size counts the NUL: 6 leaves room for the five characters "C:\AB". The buffer is really
    // 12 bytes, so a write past the stated size would show in the "#" filling.
    EXPECT_FALSE(DosTrueName("C:\\ABCDEFGH", out, 6));
    EXPECT_STREQ(out, "C:\\AB");
    for (int i = 6; i < 12; ++i) EXPECT_EQ(out[i], '#') << "guard byte " << i;
    // "C:\ABCDEF" has 9 characters and with its NUL takes exactly 10; a fit test that is off by
    // one would fail here.
    EXPECT_TRUE(DosTrueName("C:\\ABCDEF", out, 10)) << "an exact fit";
    EXPECT_STREQ(out, "C:\\ABCDEF");
}

TEST_F(DosPathTest, DrivesAndFreeSpace) {
    EXPECT_TRUE(DosDriveExists('C'));
    EXPECT_TRUE(DosDriveExists('d'));
    EXPECT_FALSE(DosDriveExists('Q'));
    // Starts at 0 so that the check for a positive value shows that the call filled it in.
    uint64_t bytes = 0;
    EXPECT_TRUE(DosFreeSpace('C', &bytes));
    EXPECT_GT(bytes, 0u);
    EXPECT_FALSE(DosFreeSpace('Q', &bytes));
    // The mapping itself is made without complaint in this test; whether the directory exists
    // shows when the drive is asked for.
    DosMapDrive('E', (outside + "/no-such-directory").c_str());
    EXPECT_FALSE(DosDriveExists('E')) << "a mapping to a missing directory";
    // D: answered as existing above, so the false that follows comes from passing nullptr, which
    // takes the mapping away.
    DosMapDrive('D', nullptr);
    EXPECT_FALSE(DosDriveExists('D')) << "the mapping was removed";
    DosReset();
    EXPECT_FALSE(DosDriveExists('D')) << "test mappings end with the reset";
}

}  // namespace
