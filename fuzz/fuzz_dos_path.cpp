// The DOS path resolver: true names, resolution, open, find, create and make directory over a
// small fixed tree, with the drive's directory as the boundary no path may cross.
//
// The input is one DOS path (up to its first NUL). Drive C: holds a few files and directories,
// names that differ only by case, and symbolic links: one into the drive, one to a directory
// outside it, one to a file outside it, one dangling outside, one absolute to outside and one to
// itself. Drive D: is C:'s WEB directory. Beside the drive lies "outside" with the file SECRET
// ("outside"), which no call may read, list, create beside or change. A file or directory that
// the input creates is removed again, so every input meets the same tree.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_platform.h"
#include "platform/dos/dos_file.h"
#include "platform/dos/dos_internal.h"

namespace {

constexpr size_t MAX_PATH_INPUT = 300;   // beyond the longest path a service accepts
constexpr int FIND_LIMIT = 32;
constexpr const char SECRET_TEXT[] = "outside";

std::string Outside;         // the directory beside the drive
int DriveEntries = 0;        // entries of C:'s root and of C:\WEB once the tree is built
int WebEntries = 0;

int Entries(const std::string& dir) {
    int n = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator(dir, ignored); it != std::filesystem::directory_iterator();
         it.increment(ignored))
        n++;
    return n;
}

void Link(const char* target, const char* name) {
    std::string at = std::string(FuzzDriveDir()) + "/" + name;
    FUZZ_CHECK(symlink(target, at.c_str()) == 0);
}

void BuildTree() {
    FuzzWriteFile("WEB/INDEX.HTM", "inside", 6);
    FuzzWriteFile("WEB/Sub/Page.htm", "inside", 6);
    FuzzWriteFile("Mixed.Txt", "inside", 6);
    FuzzWriteFile("mixed.txt", "inside", 6);
    FuzzWriteOutside("outside/SECRET", SECRET_TEXT, sizeof SECRET_TEXT - 1);
    Outside = std::string(FuzzBaseDir()) + "/outside";
    Link("WEB", "LINKIN");
    Link("../outside", "LINKOUT");
    Link("../outside/SECRET", "FILEOUT");
    Link("../outside/NEW", "DANGLE");
    Link(Outside.c_str(), "ABSOUT");
    Link("LOOP", "LOOP");
    std::string web = std::string(FuzzDriveDir()) + "/WEB";
    DosMapDrive('D', web.c_str());
    DriveEntries = Entries(FuzzDriveDir());
    WebEntries = Entries(web);
}

bool Inside(const char* root, const char* path) {
    size_t n = strlen(root);
    return strncmp(root, path, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// Drive letter, ":\", then upper-case components without ".", ".." or empty ones.
void CheckTrueName(const char* path) {
    char name[MAX_PATH_INPUT + 8];
    if (DosTrueName(path, name, sizeof name)) {
        FUZZ_CHECK(name[0] >= 'A' && name[0] <= 'Z' && name[1] == ':' && name[2] == '\\');
        FUZZ_CHECK(strchr(name, '/') == nullptr);
        for (const char* c = name; *c; c++) FUZZ_CHECK(!(*c >= 'a' && *c <= 'z'));
        std::string rest(name + 3);
        if (!rest.empty()) {
            rest += '\\';
            for (size_t at = 0, next; (next = rest.find('\\', at)) != std::string::npos; at = next + 1) {
                std::string part = rest.substr(at, next - at);
                FUZZ_CHECK(!part.empty() && part != "." && part != "..");
            }
        }
    }
    // A buffer too small for the name gets a cut name, never more than its size.
    std::vector<char> small(8);
    if (DosTrueName(path, small.data(), static_cast<int>(small.size())))
        FUZZ_CHECK(strlen(small.data()) < small.size());
}

// The host path is below the drive's directory, and so is what it names on the host.
void CheckResolved(const char* path) {
    static HostPath found;   // large; held under the DOS lock like the services' own records
    DosLock lock;
    if (!ResolveDosPath(path, &found)) return;
    const char* root = DriveHostDir(found.drive);
    FUZZ_CHECK(root != nullptr);
    FUZZ_CHECK(Inside(root, found.path) && Inside(root, found.entry));
    if (found.exists) {
        static char real[PATH_MAX];
        FUZZ_CHECK(realpath(found.path, real) != nullptr && Inside(root, real));
    }
}

void CheckOpenAndFind(const char* path) {
    int handle = DosOpen(path, DOS_READ);
    if (handle >= 0) {
        char bytes[16] = {};
        DosRead(handle, bytes, sizeof bytes - 1);
        FUZZ_CHECK(strcmp(bytes, SECRET_TEXT) != 0);
        FUZZ_CHECK(DosClose(handle) == 0);
    }
    DosFindData entry;
    bool more = DosFindFirst(path, DOS_ATTR_DIRECTORY, &entry);
    for (int i = 0; more && i < FIND_LIMIT; i++) {
        FUZZ_CHECK(strcmp(entry.name, "SECRET") != 0);
        more = DosFindNext(&entry);
    }
    if (more) DosFindClose(&entry);
}

// What a path that names nothing may create lies inside the drive, and goes again.
void CheckCreate(const char* path) {
    if (DosExists(path)) return;
    int handle = DosCreate(path);
    if (handle >= 0) {
        FUZZ_CHECK(DosClose(handle) == 0);
        FUZZ_CHECK(DosExists(path));
        CheckResolved(path);
        FUZZ_CHECK(DosDelete(path));
    }
    if (DosMakeDir(path)) {
        FUZZ_CHECK(DosExists(path));
        CheckResolved(path);
        FUZZ_CHECK(DosRemoveDir(path));
    }
    FUZZ_CHECK(!DosExists(path));
}

void CheckTreeUnchanged() {
    FUZZ_CHECK(DosOpenHandles() == 0 && DosActiveSearches() == 0);
    FUZZ_CHECK(Entries(Outside) == 1 && Entries(FuzzBaseDir()) == 2);
    FUZZ_CHECK(Entries(FuzzDriveDir()) == DriveEntries);
    FUZZ_CHECK(Entries(std::string(FuzzDriveDir()) + "/WEB") == WebEntries);
    struct stat st;
    FUZZ_CHECK(stat((Outside + "/SECRET").c_str(), &st) == 0 && st.st_size == sizeof SECRET_TEXT - 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzPlatformStart();
    BuildTree();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t n = strnlen(reinterpret_cast<const char*>(data), size < MAX_PATH_INPUT ? size : MAX_PATH_INPUT);
    std::vector<char> path(data, data + n);
    path.push_back('\0');
    CheckTrueName(path.data());
    CheckResolved(path.data());
    CheckOpenAndFind(path.data());
    CheckCreate(path.data());
    CheckTreeUnchanged();
    return 0;
}
