// File handles: text mode, DosGets, seek, create and write, the handle table, fault injection.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/dos/dos_file.h"
#include "tests/support/platform_fixture.h"

namespace {

class DosFileTest : public PlatformTest {
protected:
    void Put(const char* rel, const std::string& bytes) { platform.WriteFile(rel, bytes.data(), bytes.size()); }
    // The whole file read through one handle in pieces of `piece` bytes.
    static std::string ReadAll(int h, uint16_t piece) {
        std::string out;
        char buffer[2048];
        for (int i = 0; i < 100000; ++i) {
            int32_t n = DosRead(h, buffer, piece);
            if (n <= 0) break;
            out.append(buffer, n);
        }
        return out;
    }
    static std::string WithoutCrLf(std::string s) {
        for (size_t at; (at = s.find("\r\n")) != std::string::npos;) s.erase(at, 1);
        return s;
    }
};

TEST_F(DosFileTest, TextModeReadsCrLfAsLf) {
    // CR LF pairs straddle the 16 KiB read-ahead at several offsets; lone CRs stay.
    std::string bytes = "a\r\nb\r\n\r\nc\rd";
    for (int i = 0; i < 3; ++i) bytes += std::string(16381 - i, 'x') + "\r\n";
    bytes += "tail\r";
    Put("T.TXT", bytes);
    for (uint16_t piece : {1, 7, 512, 2048}) {
        int h = DosOpen("T.TXT", DOS_READ | DOS_TEXT);
        ASSERT_GE(h, 0);
        EXPECT_EQ(ReadAll(h, piece), WithoutCrLf(bytes)) << "pieces of " << piece;
        DosClose(h);
    }
    int h = DosOpen("T.TXT", DOS_READ);
    EXPECT_EQ(ReadAll(h, 1024), bytes) << "binary mode keeps every byte";
    DosClose(h);
}

TEST_F(DosFileTest, BinaryReadAheadKeepsEveryPositionExact) {
    // A file over two read-ahead buffers, every byte telling its position.
    std::string bytes;
    for (int i = 0; i < 40000; ++i) bytes += static_cast<char>('a' + (i * 7 + i / 251) % 26);
    Put("B.BIN", bytes);
    int h = DosOpen("B.BIN", DOS_READWRITE);
    ASSERT_GE(h, 0);
    EXPECT_EQ(ReadAll(h, 1024), bytes) << "1024-byte pieces across the buffer boundary";
    char piece[64];
    struct Row { int32_t offset; int origin; int32_t at; const char* why; };
    const Row rows[] = {
        {100, DOS_SEEK_SET, 100, "back into the first buffer's range (refilled)"},
        {200, DOS_SEEK_SET, 200, "forward inside what was read"},
        {-150, DOS_SEEK_CUR, 114, "relative, inside the buffer (200 + 64 - 150)"},
        {16380, DOS_SEEK_SET, 16380, "straddling the end of the first buffer"},
        {39990, DOS_SEEK_SET, 39990, "near the end: a short piece"},
        {-10, DOS_SEEK_END, 39990, "from the end"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(DosSeek(h, r.offset, r.origin), r.at) << r.why;
        int32_t n = DosRead(h, piece, sizeof piece);
        int32_t want = static_cast<int32_t>(std::min<size_t>(sizeof piece, bytes.size() - r.at));
        ASSERT_EQ(n, want) << r.why;
        EXPECT_EQ(std::string(piece, n), bytes.substr(r.at, n)) << r.why;
    }
    EXPECT_EQ(DosRead(h, piece, sizeof piece), 0) << "at the end";
    // A write after a read lands at the reader's position; reading goes on behind it.
    EXPECT_EQ(DosSeek(h, 5000, DOS_SEEK_SET), 5000);
    ASSERT_EQ(DosRead(h, piece, 10), 10);
    ASSERT_EQ(DosWrite(h, "WRITTEN", 7), 7);
    ASSERT_EQ(DosRead(h, piece, 5), 5);
    EXPECT_EQ(std::string(piece, 5), bytes.substr(5017, 5));
    EXPECT_EQ(DosSeek(h, 0, DOS_SEEK_CUR), 5022);
    EXPECT_EQ(DosSeek(h, 5010, DOS_SEEK_SET), 5010);
    ASSERT_EQ(DosRead(h, piece, 7), 7);
    EXPECT_EQ(std::string(piece, 7), "WRITTEN");
    // The end seen once does not hide what is written behind it later.
    EXPECT_EQ(DosSeek(h, 0, DOS_SEEK_END), 40000);
    ASSERT_EQ(DosWrite(h, "MORE", 4), 4);
    EXPECT_EQ(DosSeek(h, 39998, DOS_SEEK_SET), 39998);
    ASSERT_EQ(DosRead(h, piece, sizeof piece), 6);
    EXPECT_EQ(std::string(piece, 6), bytes.substr(39998) + "MORE");
    DosClose(h);
}

// A handle closed after a read may keep its descriptor and read-ahead for the next open of the
// name; whatever happened to the file since, an open reads what the file holds now.
TEST_F(DosFileTest, AFileOpenedAgainReadsWhatItHoldsNow) {
    std::string big;
    for (int i = 0; i < 40000; ++i) big += static_cast<char>('a' + (i * 7 + i / 251) % 26);
    Put("WEB/page.htm", "first page\r\nline\r\n");
    Put("WEB/BIG.BIN", big);
    // Only files whose directory and own times have settled are kept: wait until they have.
    std::string web = std::string(platform.DriveDir()) + "/WEB";
    for (int i = 0; i < 100; ++i) {
        bool settled = true;
        for (const std::string& path : {web, web + "/page.htm", web + "/BIG.BIN"}) {
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            settled = settled && time(nullptr) - st.st_ctime >= 3 && time(nullptr) - st.st_mtime >= 3;
        }
        if (settled) break;
        usleep(100000);
    }
    auto whole = [](const char* path, int mode) {
        int h = DosOpen(path, mode);
        EXPECT_GE(h, 0) << path;
        std::string text = h < 0 ? "" : ReadAll(h, 1024);
        if (h >= 0) DosClose(h);
        return text;
    };
    EXPECT_EQ(whole("C:\\WEB\\PAGE.HTM", DOS_READ), "first page\r\nline\r\n");
    EXPECT_EQ(whole("C:\\WEB\\PAGE.HTM", DOS_READ), "first page\r\nline\r\n") << "again";
    EXPECT_EQ(whole("C:\\WEB\\PAGE.HTM", DOS_READ | DOS_TEXT), "first page\nline\n") << "as text";
    EXPECT_EQ(whole("C:\\WEB\\PAGE.HTM", DOS_READ), "first page\r\nline\r\n") << "binary after text";
    EXPECT_EQ(whole("C:\\WEB\\BIG.BIN", DOS_READ), big);
    EXPECT_EQ(whole("C:\\WEB\\BIG.BIN", DOS_READ), big) << "again, from its start";
    {
        int h = DosOpen("C:\\WEB\\BIG.BIN", DOS_READ);
        EXPECT_EQ(DosSeek(h, 0, DOS_SEEK_END), 40000) << "the size";
        // Seeks that only note the position, then reads from where they went.
        char piece[100];
        EXPECT_EQ(DosSeek(h, -100, DOS_SEEK_CUR), 39900);
        ASSERT_EQ(DosRead(h, piece, sizeof piece), 100);
        EXPECT_EQ(std::string(piece, 100), big.substr(39900));
        EXPECT_EQ(DosSeek(h, 20000, DOS_SEEK_SET), 20000);
        EXPECT_EQ(DosSeek(h, -30000, DOS_SEEK_END), 10000);
        ASSERT_EQ(DosRead(h, piece, 10), 10);
        EXPECT_EQ(std::string(piece, 10), big.substr(10000, 10));
        EXPECT_EQ(DosSeek(h, -50000, DOS_SEEK_END), -1) << "before the start";
        DosClose(h);
        // Kept again after those: the next open reads from the start.
        EXPECT_EQ(whole("C:\\WEB\\BIG.BIN", DOS_READ), big);
    }
    {
        // The same name open twice at once: each handle has its own position.
        int first = DosOpen("C:\\WEB\\PAGE.HTM", DOS_READ);
        char five[5];
        EXPECT_EQ(DosRead(first, five, 5), 5);
        int second = DosOpen("C:\\WEB\\PAGE.HTM", DOS_READ);
        EXPECT_EQ(ReadAll(second, 1024), "first page\r\nline\r\n");
        EXPECT_EQ(ReadAll(first, 1024), " page\r\nline\r\n");
        DosClose(first);
        DosClose(second);
    }
    {
        // Every slot can still be opened while handles are kept.
        int handles[DOS_MAX_FILES];
        for (int& h : handles) EXPECT_GE(h = DosOpen("C:\\WEB\\BIG.BIN", DOS_READ), 0);
        EXPECT_LT(DosOpen("C:\\WEB\\PAGE.HTM", DOS_READ), 0) << "and no more";
        for (int h : handles) DosClose(h);
    }
    EXPECT_EQ(whole("C:\\WEB\\PAGE.HTM", DOS_READ), "first page\r\nline\r\n");
    {
        // Written in place, by the host: the same file, new bytes.
        FILE* f = fopen((web + "/page.htm").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        fputs("FIRST", f);
        fclose(f);
    }
    EXPECT_EQ(whole("C:\\WEB\\PAGE.HTM", DOS_READ), "FIRST page\r\nline\r\n") << "written in place";
    Put("WEB/new.tmp", "second");
    ASSERT_EQ(rename((web + "/new.tmp").c_str(), (web + "/page.htm").c_str()), 0);
    EXPECT_EQ(whole("C:\\WEB\\PAGE.HTM", DOS_READ), "second") << "replaced by another file";
    Put("WEB/PAGE.HTM", "exact");
    EXPECT_EQ(whole("C:\\WEB\\PAGE.HTM", DOS_READ), "exact") << "the exact spelling, created since";
}

// A kept handle proves only that its file is unchanged; the name must still lead to it inside the
// drive. Both cases leave the kept file itself untouched (a directory moved keeps its files' times).
TEST_F(DosFileTest, AKeptFileIsNotReachedThroughALinkThatLeadsOutOfTheDrive) {
    Put("WEB/page.htm", "in the drive");
    Put("PUB/page.htm", "in the drive");
    const std::string drive = platform.DriveDir();
    const std::string outside = drive + ".outside";
    std::filesystem::create_directory(outside);
    FILE* f = fopen((outside + "/other.htm").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("outside", f);
    fclose(f);
    for (int i = 0; i < 100; ++i) {   // kept only once their times have settled
        bool settled = true;
        for (const char* rel : {"/WEB", "/WEB/page.htm", "/PUB", "/PUB/page.htm"}) {
            struct stat st;
            ASSERT_EQ(stat((drive + rel).c_str(), &st), 0);
            settled = settled && time(nullptr) - st.st_ctime >= 3 && time(nullptr) - st.st_mtime >= 3;
        }
        if (settled) break;
        usleep(100000);
    }
    for (const char* path : {"C:\\WEB\\PAGE.HTM", "C:\\PUB\\PAGE.HTM"}) {
        int h = DosOpen(path, DOS_READ);
        ASSERT_GE(h, 0) << path;
        EXPECT_EQ(ReadAll(h, 1024), "in the drive");
        DosClose(h);
    }
    // The directory moved out of the drive and a link to it left in its place; the file replaced
    // by a link to a file outside.
    ASSERT_EQ(rename((drive + "/WEB").c_str(), (outside + "/WEB").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/WEB").c_str(), (drive + "/WEB").c_str()), 0);
    ASSERT_EQ(unlink((drive + "/PUB/page.htm").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/other.htm").c_str(), (drive + "/PUB/page.htm").c_str()), 0);
    for (const char* path : {"C:\\WEB\\PAGE.HTM", "C:\\PUB\\PAGE.HTM"}) {
        EXPECT_LT(DosOpen(path, DOS_READ), 0) << path;
        EXPECT_EQ(DosLastError(), DOS_ERR_ACCESS_DENIED) << path;
    }
    std::filesystem::remove_all(outside);
}

TEST_F(DosFileTest, GetsSplitsLongLinesLikeFgets) {
    Put("LINES.TXT", "first\r\n" + std::string(40, 'L') + "\r\n\r\nlast");
    int h = DosOpen("LINES.TXT", DOS_READ | DOS_TEXT);
    ASSERT_GE(h, 0);
    char line[16 + 4];
    memset(line, '#', sizeof line);
    const char* expected[] = {"first\n", "LLLLLLLLLLLLLLL", "LLLLLLLLLLLLLLL", "LLLLLLLLLL\n", "\n", "last"};
    for (const char* want : expected) {
        ASSERT_TRUE(DosGets(h, line, 16));
        EXPECT_STREQ(line, want);
    }
    EXPECT_FALSE(DosGets(h, line, 16)) << "end of file";
    EXPECT_FALSE(DosStreamError(h)) << "the end is not an error";
    for (int i = 16; i < 20; ++i) EXPECT_EQ(line[i], '#') << "guard byte " << i;
    DosClose(h);
    // A buffer of two holds one byte and the NUL; a binary stream keeps the CR.
    h = DosOpen("LINES.TXT", DOS_READ);
    char small[2];
    std::string got;
    for (int i = 0; i < 8 && DosGets(h, small, 2); ++i) got += small;
    EXPECT_EQ(got, "first\r\nL");
    DosClose(h);
}

TEST_F(DosFileTest, SeekFindsSizesAndPositionsAfterBufferedReads) {
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes += static_cast<char>('A' + i % 26);
    Put("BIG.BIN", bytes);
    int h = DosOpen("C:\\BIG.BIN", DOS_READ);
    ASSERT_GE(h, 0);
    EXPECT_EQ(DosSeek(h, 0, DOS_SEEK_END), 3000) << "the size, as the static file code takes it";
    EXPECT_EQ(DosSeek(h, 2048, DOS_SEEK_SET), 2048);
    char piece[1024];
    EXPECT_EQ(DosRead(h, piece, 1024), 952) << "the last piece is short";
    EXPECT_EQ(DosRead(h, piece, 1024), 0) << "then the end";
    // DosGets reads ahead; the position seen by the caller is still just behind its line.
    Put("MIX.TXT", "one\ntwo\nthree\n");
    int t = DosOpen("MIX.TXT", DOS_READ | DOS_TEXT);
    char line[32];
    ASSERT_TRUE(DosGets(t, line, sizeof line));
    EXPECT_EQ(DosSeek(t, 0, DOS_SEEK_CUR), 4);
    EXPECT_EQ(DosRead(t, line, 3), 3);
    EXPECT_EQ(std::string(line, 3), "two");
    EXPECT_EQ(DosSeek(t, 0, DOS_SEEK_SET), 0);
    ASSERT_TRUE(DosGets(t, line, sizeof line));
    EXPECT_STREQ(line, "one\n");
    EXPECT_EQ(DosSeek(t, -10, DOS_SEEK_SET), -1);
    EXPECT_EQ(DosLastError(), DOS_ERR_INVALID_FUNCTION);
    EXPECT_EQ(DosSeek(t, 0, 7), -1) << "no such origin";
    DosClose(t);
    DosClose(h);
}

TEST_F(DosFileTest, CreateTruncatesAndWritesLandAtTheCallersPosition) {
    Put("OLD.TXT", "old contents");
    int h = DosCreate("OLD.TXT");
    ASSERT_GE(h, 0);
    EXPECT_EQ(DosSeek(h, 0, DOS_SEEK_END), 0) << "created files start empty";
    EXPECT_EQ(DosWrite(h, "hello world", 11), 11);
    EXPECT_EQ(DosSeek(h, 0, DOS_SEEK_SET), 0);
    char five[5];
    EXPECT_EQ(DosRead(h, five, 5), 5);
    EXPECT_EQ(DosWrite(h, "_", 1), 1) << "written at position 5, not after the read-ahead";
    DosClose(h);
    h = DosOpen("OLD.TXT", DOS_READ);
    EXPECT_EQ(ReadAll(h, 64), "hello_world");
    DosClose(h);
    EXPECT_LT(DosCreate("C:\\NODIR\\X.TXT"), 0);
    EXPECT_EQ(DosLastError(), DOS_ERR_PATH_NOT_FOUND);
    EXPECT_TRUE(DosMakeDir("SUB"));
    EXPECT_LT(DosCreate("SUB"), 0) << "a directory is not truncated";
    EXPECT_EQ(DosLastError(), DOS_ERR_ACCESS_DENIED);
    EXPECT_LT(DosWrite(DosOpen("OLD.TXT", DOS_READ), "x", 1), 0) << "a read-only handle";
    DosReset();   // closes the handle the line above left open
}

TEST_F(DosFileTest, TheHandleTableRefusesWhenFullAndBadHandles) {
    Put("A.TXT", "a");
    int handles[DOS_MAX_FILES];
    for (int& h : handles) {
        h = DosOpen("A.TXT", DOS_READ);
        ASSERT_GE(h, 0);
    }
    EXPECT_EQ(DosOpen("A.TXT", DOS_READ), -1);
    EXPECT_EQ(DosLastError(), DOS_ERR_TOO_MANY_OPEN);
    EXPECT_EQ(DosCreate("B.TXT"), -1);
    EXPECT_FALSE(std::filesystem::exists(std::string(platform.DriveDir()) + "/B.TXT"))
        << "a create refused for want of a handle leaves no file behind";
    EXPECT_EQ(DosCreate("A.TXT"), -1);
    EXPECT_EQ(std::filesystem::file_size(std::string(platform.DriveDir()) + "/A.TXT"), 1u)
        << "nor truncates an existing one";
    EXPECT_EQ(DosClose(handles[3]), 0);
    EXPECT_EQ(DosOpen("A.TXT", DOS_READ), handles[3]) << "the freed slot is taken again";
    for (int h : handles) EXPECT_EQ(DosClose(h), 0);
    char c;
    EXPECT_EQ(DosClose(handles[0]), -1) << "closed twice";
    EXPECT_EQ(DosRead(handles[0], &c, 1), -1);
    EXPECT_EQ(DosLastError(), DOS_ERR_INVALID_HANDLE);
    EXPECT_EQ(DosRead(-1, &c, 1), -1);
    EXPECT_EQ(DosRead(DOS_MAX_FILES, &c, 1), -1);
    EXPECT_FALSE(DosGets(DOS_MAX_FILES, &c, 1));
}

// Copies SRC.TXT to DST.TXT as the upload and static file code do: open, create, pieces of
// read and write, DosGets for the first line. False at the first failing call, handles closed.
bool CopyFile(std::string* firstLine) {
    int in = DosOpen("SRC.TXT", DOS_READ | DOS_TEXT);
    if (in < 0) return false;
    char line[64];
    bool ok = DosGets(in, line, sizeof line);
    if (ok) *firstLine = line;
    int out = ok ? DosCreate("DST.TXT") : -1;
    ok = out >= 0;
    char piece[8];
    for (int i = 0; ok && i < 100; ++i) {
        int32_t n = DosRead(in, piece, sizeof piece);
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = DosWrite(out, piece, static_cast<uint16_t>(n)) == n;
    }
    if (out >= 0) DosClose(out);
    DosClose(in);
    return ok;
}

TEST_F(DosFileTest, EachInjectedFaultEndsInACleanErrorUntilNoneFires) {
    Put("SRC.TXT", "header\r\n0123456789abcdefghij");
    int calls = 1;
    for (; calls < 50; ++calls) {
        DosFailAfter(calls);
        std::string first;
        bool ok = CopyFile(&first);
        EXPECT_EQ(DosOpenHandles(), 0) << "fault at call " << calls;
        if (ok) break;
        EXPECT_EQ(DosLastError(), DOS_ERR_ACCESS_DENIED) << "fault at call " << calls;
    }
    DosFailAfter(0);
    // open, DosGets, create, then read and write three times (8, 8 and 4 bytes) and the read
    // that finds the end: ten calls, so a fault armed for call 11 hits nothing.
    EXPECT_EQ(calls, 11);
    int h = DosOpen("DST.TXT", DOS_READ);
    EXPECT_EQ(ReadAll(h, 64), "0123456789abcdefghij");
    DosClose(h);
}

TEST_F(DosFileTest, AFailedReadIsAStreamErrorNotTheEnd) {
    Put("SRC.TXT", "line\n");
    int h = DosOpen("SRC.TXT", DOS_READ | DOS_TEXT);
    DosFailAfter(1);
    char line[16];
    EXPECT_FALSE(DosGets(h, line, sizeof line));
    EXPECT_TRUE(DosStreamError(h));
    EXPECT_TRUE(DosGets(h, line, sizeof line)) << "the fault fires once";
    EXPECT_FALSE(DosStreamError(h));
    DosClose(h);
}

}  // namespace
