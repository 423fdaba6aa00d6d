// The restart: the same program once more, from a clean slate of host descriptors.
#include "platform/bios/restart.h"
#include "platform/bios/keyboard.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

constexpr int CMDLINE_BYTES = 32 * 1024;   // the host's command line, NUL-separated arguments
constexpr int MAX_ARGUMENTS = 256;         // arguments beyond this are dropped

// Static: the restart runs on a task stack, and allocates nothing.
struct RestartState {
    char cmdline[CMDLINE_BYTES + 1];
    char* argv[MAX_ARGUMENTS + 1];
    char program[4096];   // the executable's own path, so that the process keeps its name
};
RestartState g_restart;

// The arguments exactly as the host passed them to this process.
bool ReadArguments() {
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t total = 0;
    for (;;) {
        ssize_t n = read(fd, g_restart.cmdline + total, CMDLINE_BYTES - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<size_t>(n);
        if (total == CMDLINE_BYTES) break;
    }
    close(fd);
    if (total == 0) return false;
    g_restart.cmdline[total] = '\0';   // a cut last argument still ends
    int count = 0;
    for (size_t at = 0; at < total && count < MAX_ARGUMENTS; at += strlen(g_restart.cmdline + at) + 1)
        g_restart.argv[count++] = g_restart.cmdline + at;
    g_restart.argv[count] = nullptr;
    return true;
}

// Every descriptor above the console's: sockets, files, the local program interface's listener.
void CloseEverythingButTheConsole() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
#endif
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536) limit = 65536;
    for (int fd = 3; fd < limit; ++fd) close(fd);
}

}  // namespace

void BiosRestart() {
    fflush(stdout);
    fflush(stderr);
    KeyboardClose();
    bool haveArguments = ReadArguments();
    CloseEverythingButTheConsole();
    if (haveArguments) {
        // The host names a process after the file it executes: run by its own path, not as
        // "exe", so that the new run is found by the name the first one had. A program file
        // replaced or removed since it started is still reached through /proc.
        ssize_t n = readlink("/proc/self/exe", g_restart.program, sizeof g_restart.program - 1);
        static const char GONE[] = " (deleted)";   // how the host marks a removed program file
        if (n > 0) {
            g_restart.program[n] = '\0';
            size_t gone = sizeof GONE - 1;
            if (static_cast<size_t>(n) < gone || strcmp(g_restart.program + n - gone, GONE) != 0)
                execve(g_restart.program, g_restart.argv, environ);
        }
        execve("/proc/self/exe", g_restart.argv, environ);
    }
    fprintf(stderr, "Restart failed: %s\n", haveArguments ? strerror(errno) : "no command line");
    _exit(1);
}
