// Kept files taken back on the host's word: whatever changes on disk after a file was kept, the
// next open reads what the file holds now, however little the change shows in the file's size and
// times; and the watches were in force before each change, so the host did not merely get asked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos/dos_file.h"
#include "tests/support/platform_fixture.h"

namespace {

namespace fs = std::filesystem;

class DosWatchTest : public PlatformTest {
protected:
    std::string Host(const std::string& rel) { return std::string(platform.DriveDir()) + "/" + rel; }

    static void Write(const std::string& path, const std::string& bytes) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Writes over the file's bytes in place, then puts its modification time back as it was: the
    // same size and the same times to the nanosecond (only the change time moves, which no one
    // can set).
    static void WriteInPlaceKeepingTimes(const std::string& path, const std::string& bytes) {
        struct stat before;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        FILE* f = fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        SetModified(path, before.st_mtim);
    }
    static void SetModified(const std::string& path, struct timespec mtime) {
        struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // Waits until every path's times are three seconds old, so that files may be kept.
    static void WaitSettled(const std::vector<std::string>& paths) {
        for (int i = 0; i < 100; ++i) {
            bool settled = true;
            for (const std::string& path : paths) {
                struct stat st;
                ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
                settled = settled && time(nullptr) - st.st_ctime >= 3 && time(nullptr) - st.st_mtime >= 3;
            }
            if (settled) return;
            usleep(100000);
        }
        FAIL() << "times did not settle";
    }
    // The whole file through one open; "missing" when it cannot be opened.
    static std::string Read(const char* path) {
        int h = DosOpen(path, DOS_READ);
        if (h < 0) return "missing";
        std::string out;
        char buffer[1024];
        for (int32_t n; (n = DosRead(h, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
        DosClose(h);
        return out;
    }
    // Opens the file until the host's watches vouch for it: the first open keeps it, the second
    // takes it back after asking and watches its path, the next needs no host call (unless the
    // machine stalled past the once-a-second look at the host between them: then the one after).
    static void ServedOnTheWatchesWord(const char* path, const std::string& bytes) {
        for (int i = 0; i < 2; ++i) ASSERT_EQ(Read(path), bytes) << path;
        int before = DosOpensUnasked();
        for (int i = 0; i < 5 && DosOpensUnasked() == before; ++i) ASSERT_EQ(Read(path), bytes) << path;
        ASSERT_GT(DosOpensUnasked(), before) << path << " was not taken back on the watches' word";
    }
};

TEST_F(DosWatchTest, AChangeOnDiskIsReadAtTheNextOpenHoweverLittleItShows) {
    const std::string up = std::string(platform.DriveDir()) + ".up";   // holds drive E:'s directory
    const std::string e = up + "/a/drive";
    struct Case {
        const char* why;
        const char* dosPath;
        std::string file;       // its host path
        const char* original;   // 16 bytes
        std::function<void()> change;   // keeps the size and, where it can, the times
        const char* after;      // what the next open reads, "missing" when it cannot open
    };
    const Case cases[] = {
        {"written in place in the same second", "C:\\INPLACE\\PAGE.HTM", Host("INPLACE/page.htm"),
         "in place, before", [this] { WriteInPlaceKeepingTimes(Host("INPLACE/page.htm"), "IN PLACE"); },
         "IN PLACE, before"},
        {"another file renamed over it", "C:\\RENAMED\\PAGE.HTM", Host("RENAMED/page.htm"), "renamed, before.",
         [this] {
             struct stat old;
             ASSERT_EQ(stat(Host("RENAMED/page.htm").c_str(), &old), 0);
             Write(Host("RENAMED/new.tmp"), "renamed over it!");
             SetModified(Host("RENAMED/new.tmp"), old.st_mtim);
             ASSERT_EQ(rename(Host("RENAMED/new.tmp").c_str(), Host("RENAMED/page.htm").c_str()), 0);
         },
         "renamed over it!"},
        {"written through another name of the same file", "C:\\LINKED\\PAGE.HTM", Host("LINKED/page.htm"),
         "linked, before..", [this] { WriteInPlaceKeepingTimes(Host("ELSEWHERE/alias.htm"), "ALIAS"); },
         "ALIASd, before.."},
        {"a directory of its path moved away and another put in its place", "C:\\MOVED\\SUB\\PAGE.HTM",
         Host("MOVED/SUB/page.htm"), "moved, before...",
         [this] {
             ASSERT_EQ(rename(Host("MOVED").c_str(), Host("MOVED.old").c_str()), 0);
             Write(Host("MOVED/SUB/page.htm"), "another dir, new");
         },
         "another dir, new"},
        {"a directory above the drive moved and another put in its place", "E:\\WEB\\PAGE.HTM",
         e + "/WEB/page.htm", "above, before...",
         [up] {
             ASSERT_EQ(rename((up + "/a").c_str(), (up + "/a.old").c_str()), 0);
             Write(up + "/a/drive/WEB/page.htm", "above the drive!");
         },
         "above the drive!"},
        {"its exact spelling created beside the lower-case name", "C:\\CASE\\PAGE.HTM", Host("CASE/page.htm"),
         "lower case name.", [this] { Write(Host("CASE/PAGE.HTM"), "exactly spelled!"); }, "exactly spelled!"},
        {"removed", "C:\\GONE\\PAGE.HTM", Host("GONE/page.htm"), "removed, before.",
         [this] { ASSERT_EQ(unlink(Host("GONE/page.htm").c_str()), 0); }, "missing"},
    };
    std::vector<std::string> settle;
    for (const Case& c : cases) {
        ASSERT_EQ(std::string(c.original).size(), 16u) << c.why;
        Write(c.file, c.original);
        settle.push_back(c.file);
        settle.push_back(fs::path(c.file).parent_path().string());
    }
    fs::create_directories(Host("ELSEWHERE"));
    ASSERT_EQ(link(Host("LINKED/page.htm").c_str(), Host("ELSEWHERE/alias.htm").c_str()), 0);
    DosMapDrive('E', e.c_str());
    WaitSettled(settle);
    for (const Case& c : cases) {
        ServedOnTheWatchesWord(c.dosPath, c.original);
        c.change();
        EXPECT_EQ(Read(c.dosPath), c.after) << c.why;
    }
    fs::remove_all(up);
}

// A file changed in the last two seconds is never kept, so a change within the same clock step as
// its open, which its times may not show, is read all the same.
TEST_F(DosWatchTest, AFileJustWrittenIsNotKept) {
    Write(Host("WEB/old.htm"), "settled");
    WaitSettled({Host("WEB")});
    Write(Host("WEB/page.htm"), "just written one");
    for (const char* bytes : {"JUST", "Just"}) {
        ASSERT_EQ(Read("C:\\WEB\\PAGE.HTM").substr(4), " written one");
        WriteInPlaceKeepingTimes(Host("WEB/page.htm"), bytes);
        EXPECT_EQ(Read("C:\\WEB\\PAGE.HTM"), std::string(bytes) + " written one");
    }
    EXPECT_EQ(DosOpensUnasked(), 0);
}

// The host drops what its watches heard once they heard more than its queue holds: every open
// asks the host again, that of the file whose own change was among what was dropped included.
TEST_F(DosWatchTest, AWatchQueueThatOverflowedMakesEveryOpenAskTheHost) {
    Write(Host("WEB/page.htm"), "before overflow!");
    Write(Host("WEB/a.txt"), "a");
    Write(Host("WEB/b.txt"), "b");
    WaitSettled({Host("WEB"), Host("WEB/page.htm")});
    ServedOnTheWatchesWord("C:\\WEB\\PAGE.HTM", "before overflow!");
    int queue = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
    ASSERT_LT(queue, 1 << 20) << "a queue this long takes too many changes to fill";
    // Two names in turn, so that the host cannot merge an event into the one before it.
    for (int i = 0; i <= queue; ++i) chmod(Host(i % 2 ? "WEB/a.txt" : "WEB/b.txt").c_str(), i % 4 < 2 ? 0644 : 0640);
    WriteInPlaceKeepingTimes(Host("WEB/page.htm"), "AFTER");
    EXPECT_EQ(Read("C:\\WEB\\PAGE.HTM"), "AFTERe overflow!");
}

}  // namespace
