// A mail of a resident server: the pass hands it to the MAIL task and goes on while the relay
// takes its time, and the whole exchange ends by its deadline. The test is the interrupted
// foreground program: it plays a scripted relay on a host socket, moves the clock one tick and
// raises the timer, whose slice runs one pass of WEB beside the MAIL task.
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/bios/bios_clock.h"
#include "platform/irq/interrupts.h"
#include "platform/local/server_end_transport.h"
#include "server/core/settings.h"
#include "server/vars/var_store.h"
#include "server/mail/mail.h"
#include "server/resident/api.h"
#include "server/main/residency.h"
#include "server/tasks/task_kernel.h"
#include "tests/support/loopback_client.h"
#include "tests/unit/mail/mail_fixture.h"

namespace {

constexpr uint32_t TICKS_PER_SECOND_X10 = 182;
constexpr uint32_t RECEIVE_TICKS = SMTP_RECEIVE_SECONDS * TICKS_PER_SECOND_X10 / 10;
constexpr uint32_t DEADLINE_TICKS = SMTP_DIALOGUE_SECONDS * TICKS_PER_SECOND_X10 / 10;

int g_passes;

// The server pass as far as mail goes: its mail step, and the yield every pass ends with.
int MailOnlyPass() {
    g_passes++;
    SendPendingMail();
    TaskYield();
    return 0;
}

enum class Script {
    SLOW,        // greets and answers each line `interval` ticks after it came
    DRIP,        // sends a continuation line of its greeting every `interval` ticks, for ever
    SILENT,      // takes the connection and says nothing
    HANDSHAKE,   // its listen queue is full: the handshake never completes
};

// A relay that acts only when the test's loop gives it a turn, between two slices.
struct TickRelay {
    TickRelay(Script s, uint32_t every) : script(s), interval(every) {}
    Script script;
    uint32_t interval;
    uint16_t port = 0;
    int listener = -1;
    int fd = -1;
    std::vector<int> fillers;   // connections that fill the listen queue (HANDSHAKE)
    std::string pending;
    bool inMessage = false;
    std::deque<std::pair<uint32_t, std::string>> due;   // replies and the turn they go at
    std::vector<std::string> commands;

    void Start(const std::string& host) {
        port = LoopbackFreePort(host.c_str());
        listener = LoopbackListen(port, host.c_str());
        ASSERT_GE(listener, 0);
        // Connections that are never taken fill the host's queue, so that a later SYN is dropped.
        for (int i = 0; script == Script::HANDSHAKE && i < 32; i++) {
            int client = LoopbackConnect(port, host.c_str(), 300);
            if (client < 0) break;
            fillers.push_back(client);
        }
    }
    void Stop() {
        for (int client : fillers) LoopbackClose(client);
        if (fd >= 0) LoopbackClose(fd);
        if (listener >= 0) LoopbackClose(listener);
    }
    void Turn(uint32_t turn) {
        if (fd < 0 && script != Script::HANDSHAKE) {
            fd = LoopbackAccept(listener, 0);
            if (fd >= 0 && script == Script::SLOW) due.emplace_back(turn + interval, "220 slow relay\r\n");
        }
        if (fd < 0) return;
        if (script == Script::DRIP && turn % interval == 0) LoopbackSend(fd, std::string("220-still starting\r\n"));
        char buf[4096];
        int n;
        while ((n = LoopbackReceive(fd, buf, sizeof buf, 0)) > 0) pending.append(buf, static_cast<size_t>(n));
        for (size_t end; (end = pending.find("\r\n")) != std::string::npos; pending.erase(0, end + 2)) {
            std::string line = pending.substr(0, end);
            if (inMessage && line != ".") continue;
            commands.push_back(line);
            inMessage = line == "DATA";
            const char* reply = line == "DATA" ? "354 go on\r\n" : line == "QUIT" ? "221 bye\r\n" : "250 ok\r\n";
            if (script == Script::SLOW) due.emplace_back(turn + interval, reply);
        }
        while (!due.empty() && due.front().first <= turn) {
            LoopbackSend(fd, due.front().second);
            due.pop_front();
        }
    }
};

class MailTask : public MailTest {
protected:
    void SetUp() override {
        MailTest::SetUp();
        InterruptsResetForTest();
        TaskKernelResetForTest();
        MailResetForTest();
        g_passes = 0;
        Settings.maxTickSlice = 1;
        ResidentSetPassForTest(MailOnlyPass);
        ResidentInstall();
    }
    void TearDown() override {
        ResidentSetPassForTest(nullptr);
        TaskKernelResetForTest();
        MailResetForTest();
        MailRequest = MailRequestRecord{};
        InterruptsResetForTest();
        LocalCallsSetEndHandler(nullptr);
        StoreSetBuffer(nullptr, 0);
        MailTest::TearDown();
    }
    // One mail through the relay as a local program hands it over; the turns it took.
    uint32_t Mail(TickRelay& relay, int16_t* result) {
        relay.Start(layer.own);
        UseRelayPort(relay.port);
        static MailBlock block;
        block.result = 99;
        MailRequest = MailRequestRecord{&block, 0, "a@b.example", "s", "hi", nullptr};
        uint32_t turn = 0;
        for (; MailRequest.done == 0 && turn < DEADLINE_TICKS + 400; turn++) {
            relay.Turn(turn);
            ClockAdvanceTicks(1);
            RegisterRecord regs = {};
            RaiseInterrupt(0x08, &regs);
        }
        *result = block.result;
        MailRequest.block = nullptr;   // the caller, released, takes its block back
        relay.Stop();
        return turn;
    }
    void UseRelayPort(uint16_t port) {
        snprintf(Settings.smtpHost, sizeof Settings.smtpHost, "%s", layer.own.c_str());
        Settings.smtpPort = static_cast<int16_t>(port);
    }
};

TEST_F(MailTask, ThePassGoesOnWhileTheRelayTakesItsTimeAndTheDeadlineEndsTheMail) {
    const std::vector<std::string> all = {"HELO localhost", "MAIL FROM:<oznimail@localhost>", "RCPT TO:<a@b.example>",
                                          "DATA", ".", "QUIT"};
    const EmulatedTime beforeMidnight = {2026, 3, 14, 6, 23, 59, 0, 0};
    struct Row {
        const char* why;
        Script script;
        uint32_t interval;
        bool nearMidnight;
        int16_t result;
        uint32_t turns;   // about as many turns as the mail takes
        std::vector<std::string> commands;
    } rows[] = {
        {"each line answered after 8 s: the mail goes, seven replies later", Script::SLOW, 150, false, MAIL_OK, 7 * 150,
         all},
        {"continuation lines every 5 s: the deadline ends the greeting, and no command is sent", Script::DRIP, 91,
         false, MAIL_BAD_REPLY, DEADLINE_TICKS, {}},
        {"the same across midnight, where the tick counter restarts", Script::DRIP, 91, true, MAIL_BAD_REPLY,
         DEADLINE_TICKS, {}},
        {"a relay that never greets: the receive limit", Script::SILENT, 0, false, MAIL_BAD_REPLY, RECEIVE_TICKS, {}},
        {"a handshake that never completes is waited for as the greeting is", Script::HANDSHAKE, 0, false,
         MAIL_BAD_REPLY, RECEIVE_TICKS, {}},
    };
    for (const Row& r : rows) {
        TearDown();
        SetUp();
        if (r.nearMidnight) {
            ASSERT_TRUE(ClockSetNow(&beforeMidnight));
        }
        TickRelay relay(r.script, r.interval);
        int16_t result = -99;
        uint32_t turns = Mail(relay, &result);
        EXPECT_EQ(result, r.result) << r.why;
        EXPECT_GE(turns, r.turns) << r.why;
        EXPECT_LE(turns, r.turns + 10) << r.why;
        EXPECT_EQ(relay.commands, r.commands) << r.why;
        // Every slice ran a whole pass while the mail was under way.
        EXPECT_GE(g_passes, static_cast<int>(turns)) << r.why;
        EXPECT_EQ(SockSlotsInUse(), 0) << r.why;
        EXPECT_EQ(TaskTable[3].inUse, 0) << "the MAIL task ended: " << r.why;
    }
}

TEST_F(MailTask, AMailFollowsTheLastOneInATaskOfItsOwn) {
    for (int n = 0; n < 3; n++) {
        TickRelay relay(Script::SLOW, 1);
        int16_t result = -99;
        Mail(relay, &result);
        EXPECT_EQ(result, MAIL_OK) << n;
        EXPECT_EQ(relay.commands.size(), 6u) << n;
    }
}

}  // namespace
