// cvpbridge [-c FILE]: mirrors a CVP server's variables to an MQTT broker and sets them from it.
// Runs in the foreground until SIGINT or SIGTERM (exit status 0); a bad configuration exits 2.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include "bridge/bridge.h"

namespace {

// Written in a signal handler and read by normal code, hence volatile sig_atomic_t.
volatile sig_atomic_t StopRequested = 0;
int StopWriteFd = -1;

// The flag is set before the byte is written, so a loop woken by the pipe already finds it set.
void OnStopSignal(int) {
    StopRequested = 1;
    char byte = 1;
    ssize_t n = write(StopWriteFd, &byte, 1);
    (void)n;
}

const char USAGE[] = "usage: cvpbridge [-c FILE]   (FILE defaults to bridge.cfg)\n";

}  // namespace

int main(int argc, char** argv) {
    std::string path = "bridge.cfg";
    for (int i = 1; i < argc; i++) {
        // A trailing -c without a file fails this test and ends in the usage error; of repeated -c
        // options the last wins.
        if (strcmp(argv[i], "-c") == 0 && i + 1 < argc) {
            path = argv[++i];
        } else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            fputs(USAGE, stdout);
            return 0;
        } else {
            fputs(USAGE, stderr);
            return 2;
        }
    }
    Bridge bridge;
    std::string error;
    if (!ReadBridgeConfig(path, &bridge.cfg, &error)) {
        fprintf(stderr, "cvpbridge: %s\n", error.c_str());
        return 2;
    }
    if (!ResolveServer(bridge.cfg.server, bridge.cfg.httpPort, &bridge.server)) {
        fprintf(stderr, "cvpbridge: key 'server': cannot resolve %s\n", bridge.cfg.server.c_str());
        return 2;
    }

    int stopPipe[2];
    // Non-blocking, so the handler cannot hang on a full pipe, whose unread bytes wake the reader
    // anyway.
    if (pipe2(stopPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        perror("cvpbridge: pipe");
        return 1;
    }
    // Must precede sigaction, or an early signal would write to descriptor -1 and wake nothing.
    StopWriteFd = stopPipe[1];
    struct sigaction stop = {};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    // Writing to a closed connection then fails with EPIPE instead of killing the process, also
    // inside libraries that do not pass MSG_NOSIGNAL as SendAll does.
    signal(SIGPIPE, SIG_IGN);

    fprintf(stderr, "cvpbridge: box %s, server %s:%d, broker %s:%d\n", bridge.cfg.box.c_str(),
            bridge.cfg.server.c_str(), bridge.cfg.httpPort, bridge.cfg.brokerHost.c_str(),
            bridge.cfg.brokerPort);
    int status = RunBridge(&bridge, &StopRequested, stopPipe[0]);
    close(stopPipe[0]);
    close(stopPipe[1]);
    return status;
}
