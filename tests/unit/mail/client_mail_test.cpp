// ClientSendMail through the local program interface to a resident server's mail step: the
// server thread serves the calls, and each tick of a waiting mail call runs a server pass, as the
// slices do.
#include <poll.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>

#include "client/client.h"
#include "platform/local/program_end_stub.h"
#include "platform/irq/interrupts.h"
#include "platform/local/server_end_transport.h"
#include "server/main/server_pass.h"
#include "server/core/settings.h"
#include "server/lift/lift.h"
#include "server/mail/mail.h"
#include "server/resident/api.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/store_fixture.h"

namespace {

void PassAtTick(RegisterRecord*) { ServerPass(); }

class ClientMail : public ::testing::Test {
protected:
    void SetUp() override {
        platform.SetUp(true);   // the waiting call's ticks come at once
        ResetSettings();
        InterruptsResetForTest();
        store.SetUp(1024);
        LiftReset();
        setenv("OZNI_RUNDIR", (std::string(platform.DriveDir()) + "/run").c_str(), 1);
        ApiInstall();
        SetVector(0x08, InterruptVector{PassAtTick, nullptr, 0});
        ASSERT_TRUE(LocalCallsStart());
        server = std::thread([this] {
            while (!stop) {
                LocalCallsServe();
                pollfd pfd = {LocalCallsWatchFd(), POLLIN, 0};
                poll(&pfd, 1, 2);
            }
        });
    }
    void TearDown() override {
        Int2fDisconnectForTest();
        stop = true;
        server.join();
        LocalCallsStop();
        LocalCallsSetEndHandler(nullptr);
        EXPECT_EQ(MailRequest.block, nullptr) << "a mail stayed pending";
        MailRequest = MailRequestRecord{};
        LiftRemove();
        store.TearDown();
        InterruptsResetForTest();
        unsetenv("OZNI_RUNDIR");
        platform.TearDown();
    }

    PlatformFixture platform;
    StoreBuffer store;
    std::thread server;
    std::atomic<bool> stop{false};
};

TEST_F(ClientMail, TheMailsResultComesBackFromTheServerPass) {
    // No smtp_host: the pass's SendMail answers at once, and its code reaches the program.
    EXPECT_EQ(ClientSendMail("a@b.example", "subject", "body", nullptr), MAIL_NO_HOST);
    EXPECT_EQ(ClientSendMail("a@b.example", nullptr, "body", "C:\\ATT.BIN"), MAIL_NO_HOST);
}

TEST_F(ClientMail, TheCallsOwnAnswersComeBackAsTheyAre) {
    // Another mail pending: refused in the new block, and the pending one is left alone.
    static MailBlock pending;
    MailRequest.block = &pending;   // the server thread only reads it while serving the call
    EXPECT_EQ(ClientSendMail("a@b.example", "s", "body", nullptr), MAIL_BUSY);
    MailRequest.block = nullptr;
    // A body beyond one segment cannot be handed over.
    static std::string huge(70000, 'x');
    EXPECT_EQ(ClientSendMail("a@b.example", "s", huge.c_str(), nullptr), CVP_TOO_LONG);
    // No server listening where the program looks.
    Int2fDisconnectForTest();
    std::string rundir = getenv("OZNI_RUNDIR");
    setenv("OZNI_RUNDIR", (std::string(platform.DriveDir()) + "/elsewhere").c_str(), 1);
    EXPECT_EQ(ClientSendMail("a@b.example", "s", "body", nullptr), CVP_NOT_INSTALLED);
    Int2fDisconnectForTest();
    setenv("OZNI_RUNDIR", rundir.c_str(), 1);
}

}  // namespace
