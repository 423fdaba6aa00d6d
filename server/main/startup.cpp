// The program entry, the options, ServerInit and StopServer.
#include <cstdio>
#include <cstring>
#include "net/socket.h"
#include "platform/bios/keyboard.h"
#include "platform/dos/dos_resident.h"
#include "platform/machine/machine_loop.h"
#include "server/core/clocks.h"
#include "server/main/server_pass.h"
#include "server/core/settings.h"
#include "server/main/startup.h"
#include "server/core/text.h"
#include "server/vars/var_store.h"
#include "server/http/access_control.h"
#include "server/http/access_log.h"
#include "server/http/cgi_registry.h"
#include "server/lift/lift.h"
#include "server/rcc/rcc.h"
#include "server/main/residency.h"
#include "server/vars/kept_variables.h"

static const char* const NOTICE = "Web pages and control variables for small embedded computers";

// The token the sample "pwd" ships for /cgi-bin/rcc: Base64 of admin:change-me.
static const char SAMPLE_RCC_TOKEN[] = "YWRtaW46Y2hhbmdlLW1l";

static const char* const USAGE =
    "Usage:\n  %s [options]\n\n  [options] = [-b]|[-d]|[-f]|[-?]\n"
    "    -b    Background mode (default)\n    -d    Debug mode\n    -f    Foreground mode\n"
    "    -?    This usage information\n\n";

// The variable store's memory in foreground mode: the largest size cvp_buf_len allows, of which
// the configured size is used. Static, so the running server allocates nothing. (Going resident
// places the buffer itself.)
static char ForegroundMemory[VAR_BUFFER_MAX];

// Why a resident server cannot use its run-time directory, by DosRunDirCheck's result.
static const char* const RUNDIR_REFUSALS[] = {
    nullptr,                            // DOS_RUNDIR_OK
    "its name is too long",             // DOS_RUNDIR_TOO_LONG
    "it cannot be created",             // DOS_RUNDIR_NOT_MADE
    "it is not a directory",            // DOS_RUNDIR_NOT_DIRECTORY
    "it belongs to another user",       // DOS_RUNDIR_OTHER_OWNER
    "other users may write into it",    // DOS_RUNDIR_OPEN_TO_OTHERS
};

// Names a server of ours that answers on the run-time directory; false when there is none.
static bool SayResidentCopy() {
    long pid = DosResidentCopy();
    if (pid > 0) printf("already running (pid %ld)\n", pid);
    return pid > 0;
}

// A resident server is installed once per run-time directory, and only in one that is its own:
// a second copy would take the first one's pid file and leave it unreachable by its socket.
static bool ResidentPlaceFree() {
    if (SayResidentCopy()) return false;
    char dir[DOS_RUNDIR_MAX];
    int why = DosRunDirCheck(dir, sizeof dir);
    if (why == DOS_RUNDIR_OK) return true;
    printf("Run-time directory %s: %s\n", dir, RUNDIR_REFUSALS[why]);
    return false;
}

void SetProgramDir(const char* argument0) {
    CopyText(ProgramDir, argument0 != nullptr ? argument0 : "", sizeof ProgramDir);
    char* last = strrchr(ProgramDir, '\\');
    if (last == nullptr) ProgramDir[0] = '\0';
    else last[1] = '\0';
}

int ParseOptions(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (arg[0] != '/' && arg[0] != '-') continue;
        switch (arg[1]) {
            case 'b': Settings.foreground = false; break;
            case 'd': Settings.debug = true; break;
            case 'f': Settings.foreground = true; break;
            case '?': printf(USAGE, PRODUCT_USAGE_NAME); return 1;
            default:
                printf("Unknown option '-%c'\n", arg[1]);
                printf(USAGE, PRODUCT_USAGE_NAME);
                return 1;
        }
    }
    return 0;
}

// Opens a socket of the given type bound to a port on any local address; -1 when either fails.
static int16_t BoundSocket(int16_t type, uint16_t port, bool* created) {
    *created = false;
    int16_t s = socket(AF_INET_FAMILY, type, 0);
    if (s < 0) return -1;
    *created = true;
    sockaddr_in addr = {};
    addr.sin_family = static_cast<uint16_t>(AF_INET_FAMILY);
    addr.sin_port = SockHtons(port);
    addr.sin_addr = 0;
    if (bind(s, &addr, sizeof addr) < 0) {
        closesocket(s);
        return -1;
    }
    return s;
}

// The Remote Control Centre can manage files and restart the machine, so it is offered only behind
// an access-control entry of "pwd" that covers it.
static void RegisterRemoteControlCentre() {
    char realm[32];
    if (CheckAccess("/cgi-bin/rcc", "", realm)) {
        printf("The Remote Control Centre needs an accesscontrol entry for /cgi-bin/rcc in pwd\n");
        printf("Error: Remote Control Centre not loaded\n");
        return;
    }
    if (!CgiRegister(RCC_NAME, RccCallback)) {
        printf("Error: Remote Control Centre not loaded\n");
        return;
    }
    // Its actions are plain links behind a browser's stored login: a page of another site must not
    // be able to make that browser use them.
    CgiKeepToOwnSite(RCC_NAME);
    // The sample installation's login is known to everyone: say so where an operator looks, without
    // changing what standard output shows. The trial is no failed login.
    uint32_t fails = LoginFailCount;
    if (CheckAccess("/cgi-bin/rcc", SAMPLE_RCC_TOKEN, realm))
        fprintf(stderr, "Warning: the Remote Control Centre opens with the sample login admin:change-me;"
                        " put a token of your own in pwd\n");
    LoginFailCount = fails;
}

bool ServerInit() {
    // The socket layer and, behind it, the TCP/IP stack.
    if (SockStartup() != 0) {
        printf("TCP/IP not intitialzed; cannot continue\n");
        return false;
    }
    // Server keys; the temporary directory falls back to the program's own.
    ReadConfig();
    if (TmpDir[0] == '\0') CopyText(TmpDir, ProgramDir, sizeof TmpDir);
    // A log that cannot be opened is said once; the server runs without it.
    if (!AccessLogOpen(Settings.accessLog)) printf("Access log %s cannot be opened: no log is kept\n", Settings.accessLog);
    // Access control and the page texts.
    if (!ReadPasswordFile()) {
        printf("Error: missing or corrupt pwd file\n");
        return false;
    }
    if (ReadLocalStrings() != 0) return false;
    // The HTTP socket on its port.
    bool created;
    ListenSocket = BoundSocket(SOCK_STREAM_TYPE, Settings.httpPort, &created);
    if (ListenSocket < 0) {
        printf(created ? "Can't bind socket\n" : "Can't create socket\n");
        if (created) SayResidentCopy();   // the port is most likely its
        return false;
    }
    // Where the server is reachable.
    sockaddr_in local = {};
    int16_t len = sizeof local;
    if (getsockname(ListenSocket, &local, &len) == 0) LocalAddress = local.sin_addr;
    printf("Local IP: %s   ", inet_ntoa(LocalAddress));
    printf("CVP UDP Port: %u\n", static_cast<unsigned>(Settings.cvpUdpPort));
    printf("Web files located in %s\n", WebRoot);
    // Non-blocking, with a backlog of two pre-opened connections.
    uint8_t on = 1;
    ioctlsocket(ListenSocket, FIONBIO, &on);
    if (listen(ListenSocket, 2) < 0) {
        closesocket(ListenSocket);
        ListenSocket = -1;
        printf("Can't listen on socket\n");
        return false;
    }
    // The CVP datagram socket, unless its port is 0.
    if (Settings.cvpUdpPort != 0) {
        CvpSocket = socket(AF_INET_FAMILY, SOCK_DGRAM_TYPE, 0);
        if (CvpSocket < 0) {
            printf("Can't create CVP udp socket\n");
            return false;
        }
        ioctlsocket(CvpSocket, FIONBIO, &on);
        sockaddr_in addr = {};
        addr.sin_family = static_cast<uint16_t>(AF_INET_FAMILY);
        addr.sin_port = SockHtons(Settings.cvpUdpPort);
        if (bind(CvpSocket, &addr, sizeof addr) < 0) {
            closesocket(CvpSocket);
            CvpSocket = -1;
            printf("Can't bind CVP socket\n");
            SayResidentCopy();
            return false;
        }
    }
    // The Remote Control Centre.
    if (Settings.rccOn) RegisterRemoteControlCentre();
    // The server's uptime counts from here, when everything it serves is in place.
    StartTime = SecondsNow();
    CountersStart();
    return true;
}

void StopServer() {
    AccessLogClose();
    if (ListenSocket >= 0) closesocket(ListenSocket);
    if (CvpSocket >= 0) closesocket(CvpSocket);
    ListenSocket = -1;
    CvpSocket = -1;
    SockCleanup();
}

int ServerMain(int argc, char** argv) {
    // Banner and notice.
    printf("%s %s (%s)\n", PRODUCT_TITLE, PRODUCT_VERSION, "DOS");
    printf("%s\n", NOTICE);
    // Where the program lives, and the options.
    SetProgramDir(argc > 0 ? argv[0] : "");
    int status = ParseOptions(argc, argv);
    if (status != 0) return status;
    if (!Settings.foreground && !ResidentPlaceFree()) return 1;
    // Any part of start-up that fails ends the program before it goes resident.
    if (!ServerInit()) {
        printf("Error: ozniweb not installed\n");
        return 1;
    }
    // In the foreground the keyboard is ready (and Ctrl-C means Esc) before anyone is told the
    // server runs; a resident server leaves the console to the foreground program, and SIGINT and
    // SIGTERM, caught from here on, end it.
    // A restart (BiosRestart) closes the keyboard before it executes the program again, so the new
    // run finds the terminal as the shell left it; a resident one goes resident anew.
    if (Settings.foreground) KeyboardOpen();
    else MachineCatchStopSignals();
    printf("Running in %s mode\n", Settings.foreground ? "foreground" : "background");
    fflush(stdout);
    // Background: resident from here on. Foreground: passes until Esc, then the shutdown.
    if (!Settings.foreground) GoResident();
    VarBuffer = ForegroundMemory;
    StoreSetBuffer(VarBuffer, Settings.varStoreSize);
    ForegroundLoop();
    KeptVariablesFlush();   // the last second's changes of kept variables, before the lift's go
    KeyboardClose();
    LiftRemove();
    StopServer();
    StoreSetBuffer(nullptr, 0);
    VarBuffer = nullptr;
    return 0;
}
