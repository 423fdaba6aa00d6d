// Where the server's run directory and socket are.
#include "platform/irq/local_wire.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// LocalSocketPath appends the socket's name to the directory RunDirectoryPath picks from the
// environment; neither touches the disk.
bool RunDirectoryPath(char* out, unsigned size) {
    const char* dir = getenv("OZNI_RUNDIR");
    int n;
    if (dir != nullptr && dir[0] != '\0') {
        n = snprintf(out, size, "%s", dir);
    } else {
        const char* xdg = getenv("XDG_RUNTIME_DIR");
        if (xdg != nullptr && xdg[0] != '\0')
            n = snprintf(out, size, "%s/ozni", xdg);
        else
            n = snprintf(out, size, "/tmp/ozni-%u", static_cast<unsigned>(getuid()));
    }
    // snprintf returns the untruncated length without the NUL, so n equal to size already means a
    // cut path.
    return n > 0 && static_cast<unsigned>(n) < size;
}

bool LocalSocketPath(char* out, unsigned size) {
    // A directory longer than 255 characters fails here, however large out is.
    char dir[256];
    if (!RunDirectoryPath(dir, sizeof dir)) return false;
    int n = snprintf(out, size, "%s/int2f", dir);
    return n > 0 && static_cast<unsigned>(n) < size;
}
