#include "tests/unit/resident/api_server_fixture.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "net/socket.h"
#include "platform/local/program_end_stub.h"
#include "platform/irq/interrupts.h"
#include "platform/local/server_end_transport.h"
#include "server/main/server_pass.h"
#include "server/core/settings.h"
#include "server/main/startup.h"
#include "server/http/access_control.h"
#include "server/http/cgi_registry.h"
#include "server/lift/lift.h"
#include "server/mail/mail.h"
#include "server/resident/api.h"
#include "tests/support/loopback_client.h"

void ApiServerTest::SetUp() {
    platform.SetUp(true);
    ResetSettings();
    AccessReset();
    CgiReset();
    LiftReset();
    InterruptsResetForTest();
    store.SetUp(1024);
    own = LoopbackOwnAddress();
    httpPort = LoopbackFreePort(own.c_str());
    std::string cfg = "MY_IP = " + own + "\nhttp_port = " + std::to_string(httpPort) +
                      "\ncvp_udp_port = 0\nwebroot = C:\\WEB\nrcc = off\n";
    platform.WriteFile("ozni.cfg", cfg.data(), cfg.size());
    platform.WriteFile("pwd", "", 0);
    std::string texts;
    for (int i = 0; i < 31; i++) texts += "text\n";
    platform.WriteFile("local.str", texts.data(), texts.size());
    platform.WriteFile("WEB/index.htm", "<p>", 3);
    testing::internal::CaptureStdout();
    bool started = ServerInit();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
    // The run directory does not exist yet: the listener makes it.
    runDir = std::string(platform.DriveDir()) + "/run";
    // Set before the server thread starts, because changing the environment while another thread
    // reads it is not thread-safe.
    setenv("OZNI_RUNDIR", runDir.c_str(), 1);
    ApiInstall();
    ASSERT_TRUE(LocalCallsStart());
    stop = false;
    server = std::thread([this] { ServerLoop(); });
}

void ApiServerTest::TearDown() {
    Int2fDisconnectForTest();
    // The program's slots go with its connection.
    EXPECT_TRUE(EventuallyOnServer([] { return LocalProgramsConnected() == 0 && CgiSlotsInUse() == 0; }))
        << "a program or its CGI slots stayed";
    stop = true;
    if (server.joinable()) server.join();
    LocalCallsSetPeerReaderForTest(nullptr);
    LocalCallsSetIdleLimitForTest(0);
    LocalCallsStop();
    LocalCallsSetEndHandler(nullptr);
    MailRequest = MailRequestRecord{};
    MailResetForTest();
    StopServer();
    EXPECT_EQ(SockSlotsInUse(), 0);
    SockResetForTest();
    LiftRemove();
    LiftReset();
    CgiReset();
    store.TearDown();
    InterruptsResetForTest();
    unsetenv("OZNI_RUNDIR");
    platform.TearDown();
}

void ApiServerTest::ServerLoop() {
    while (!stop) {
        {
            // Held while the work runs, so work that itself calls OnServer would deadlock.
            std::lock_guard<std::mutex> guard(lock);
            if (pending != nullptr) {
                (*pending)();
                pending = nullptr;
                done.notify_all();
            }
        }
        LocalCallsServe();
        ServerPass();
        pollfd pfd = {LocalCallsWatchFd(), POLLIN, 0};
        // Bytes from a local program end the wait early; pending work, HTTP traffic and stop are
        // noticed after 2 ms at the latest.
        poll(&pfd, 1, 2);
    }
}

void ApiServerTest::OnServer(const std::function<void()>& work) {
    std::unique_lock<std::mutex> guard(lock);
    // Only the address is kept, which is enough because the caller stays blocked until the work
    // has run. One caller at a time: a second would overwrite it.
    pending = &work;
    done.wait(guard, [this] { return pending == nullptr; });
}

bool ApiServerTest::EventuallyOnServer(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; i++) {   // x 10 ms
        bool holds = false;
        OnServer([&] { holds = condition(); });
        if (holds) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int ApiServerTest::Browser(const std::string& request) {
    int fd = LoopbackConnect(httpPort, own.c_str());
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        EXPECT_TRUE(LoopbackSend(fd, request));
    }
    return fd;
}

int ApiServerTest::RawProgram() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/int2f", runDir.c_str());
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
