// The busy byte, the disk transfer address, the resident copy and going resident.
#include "platform/dos/dos_resident.h"
#include "platform/dos/dos_internal.h"
#include "platform/machine/machine_loop.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

volatile uint8_t DosBusyByte;   // counted by DosLock around every service

namespace {

struct ResidentState {
    uint8_t programDta[DOS_DTA_SIZE];   // PSP:0080h of the program
    void* dta;                          // the current disk transfer address; null: the program's
    char pidFile[DOS_RUNDIR_MAX + 16];  // written when going resident, removed at the end
};

ResidentState g_resident;

bool NoDetach() {
    const char* value = getenv("OZNI_NODETACH");
    return value != nullptr && strcmp(value, "1") == 0;
}

// Writes the whole buffer, also across interrupted writes.
bool WriteAll(int fd, const char* bytes, size_t n) {
    while (n > 0) {
        ssize_t put = write(fd, bytes, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// Where the pid file goes, found (and its directory made) while the shell still shows messages.
void ChoosePidFile() {
    char dir[DOS_RUNDIR_MAX];
    if (!DosRunDir(dir, sizeof dir)) {
        fprintf(stderr, "No run-time directory of this user: the pid file is not written\n");
        return;
    }
    snprintf(g_resident.pidFile, sizeof g_resident.pidFile, "%s/ozniweb.pid", dir);
}

// Written beside its place and renamed into it, so that whoever reads the pid file (a restarted
// server's watcher, a script) finds the old number or the new one, never an empty file.
void WritePidFile() {
    if (g_resident.pidFile[0] == '\0') return;
    char partial[sizeof g_resident.pidFile + 8];
    snprintf(partial, sizeof partial, "%s.new", g_resident.pidFile);
    int fd = open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    char text[24];
    int n = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    bool written = fd >= 0 && WriteAll(fd, text, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
    if (!written || rename(partial, g_resident.pidFile) != 0) {
        unlink(partial);
        g_resident.pidFile[0] = '\0';
    }
}

// Removes the pid file unless another program has written its own there meanwhile.
void RemovePidFile() {
    if (g_resident.pidFile[0] == '\0') return;
    char text[24] = {};
    int fd = open(g_resident.pidFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n > 0 && strtol(text, nullptr, 10) == static_cast<long>(getpid())) unlink(g_resident.pidFile);
}

// The shell's side of detaching: it waits until the resident process says it is in place, then
// exits with the code the program gave (1 when the process died first). _exit, because the exit
// handlers would shut down sockets that the resident process now owns.
[[noreturn]] void ParentWaits(int ready, uint8_t exitCode) {
    char byte = 0;
    ssize_t n;
    do n = read(ready, &byte, 1);
    while (n < 0 && errno == EINTR);
    _exit(n == 1 ? exitCode : 1);
}

// Detaches: a new process in its own session, standard input and output on /dev/null so that the
// shell's terminal or pipes are free. Returns the descriptor on which the process tells the shell
// it is resident, or -1 when it stays attached (fork failed).
int Detach(uint8_t exitCode) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child < 0) {
        close(ready[0]);
        close(ready[1]);
        return -1;
    }
    if (child > 0) {
        close(ready[1]);
        ParentWaits(ready[0], exitCode);
    }
    close(ready[0]);
    ResetWatches();   // their signals would go to the parent, which only waits and exits
    setsid();
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
        if (null > 2) close(null);
    }
    return ready[1];
}

}  // namespace

volatile uint8_t* DosBusyFlag() { return &DosBusyByte; }

void* DosGetDta() { return g_resident.dta != nullptr ? g_resident.dta : g_resident.programDta; }

void DosSetDta(void* dta) { g_resident.dta = dta; }

void* DosProgramDta() { return g_resident.programDta; }

long DosResidentCopy() {
    char dir[DOS_RUNDIR_MAX];
    if (!DosRunDirName(dir, sizeof dir)) return 0;
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    int n = snprintf(addr.sun_path, sizeof addr.sun_path, "%s/int2f", dir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof addr.sun_path) return 0;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // The host names the process at the other end of the connection: no file need be trusted.
    long pid = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        ucred peer = {};
        socklen_t len = sizeof peer;
        pid = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid > 0 ? peer.pid : 1;
    }
    close(fd);
    return pid;
}

void DosKeepResident(uint8_t exitCode, uint16_t paragraphs) {
    (void)paragraphs;
    ChoosePidFile();
    fflush(stdout);
    fflush(stderr);
    int ready = NoDetach() ? -1 : Detach(exitCode);
    MachineCatchStopSignals();
    WritePidFile();
    if (ready >= 0) {
        char byte = 1;
        WriteAll(ready, &byte, 1);
        close(ready);
    }
    MachineLoop();
    RemovePidFile();
    exit(0);
}
