// Where the server's local program socket is.
#include "platform/local/wire_format.h"
#include "platform/dos/dos_resident.h"

#include <cstdio>

bool LocalSocketPath(char* out, unsigned size) {
    char dir[DOS_RUNDIR_MAX];
    if (!DosRunDirName(dir, sizeof dir)) return false;
    int n = snprintf(out, size, "%s/int2f", dir);
    return n > 0 && static_cast<unsigned>(n) < size;
}
