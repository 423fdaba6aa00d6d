// Paths and numbers as the pages show them: the parent directory, the full form of a path, the
// drives, and sizes with thousands separators.
#include <cstring>

#include "platform/dos/dos_file.h"
#include "server/rcc/rcc.h"

void ParentDir(char* path) {
    char* last = strrchr(path, '\\');
    if (last == nullptr) {
        strcpy(path, ".");   // every path buffer holds at least two bytes
        return;
    }
    // A root keeps its backslash: "\DIR" gives "\", "C:\DIR" gives "C:\".
    if (last == path || last[-1] == ':') last[1] = '\0';
    else *last = '\0';
}

bool CanonicalPath(const char* path, char* out) { return DosTrueName(path, out, DOS_PATH_MAX); }

void FormatThousands(uint64_t n, char* out) {
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    // The first group has (digits - 1) mod 3 + 1 digits; each further group of three follows a ",".
    int at = 0;
    for (int i = count - 1; i >= 0; i--) {
        out[at++] = digits[i];
        if (i > 0 && i % 3 == 0) out[at++] = ',';
    }
    out[at] = '\0';
}

bool DriveExists(int drive) {
    if (drive < 1 || drive > 26) return false;
    return DosDriveExists(static_cast<char>('A' + drive - 1));
}
