// The machine loop that stands in for the foreground program: the interrupts it raises per turn,
// the local calls' transport it serves and watches, and the signals that end it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "platform/irq/halt.h"
#include "platform/irq/interrupts.h"
#include "platform/machine/machine_loop.h"
#include "tests/support/platform_fixture.h"

namespace {

int g_timer, g_idle, g_served;
int g_pipe[2] = {-1, -1};

void CountTimer(RegisterRecord*) { g_timer++; }
void CountIdle(RegisterRecord*) { g_idle++; }
bool g_busyServe;   // the served call lasts a tick
void Serve() {
    g_served++;
    if (g_busyServe) ClockAdvanceTicks(1);
}
int PipeFd() { return g_pipe[0]; }

class MachineLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform.SetUp(true);   // a halt with nothing to do moves the clock one tick
        InterruptsResetForTest();
        MachineLoopResetForTest();
        SetVector(0x08, InterruptVector{CountTimer, nullptr, 0});
        SetVector(0x28, InterruptVector{CountIdle, nullptr, 0});
        g_timer = g_idle = g_served = 0;
        g_busyServe = false;
        ASSERT_EQ(pipe(g_pipe), 0);
        watchedBefore = HaltWatchCount();
    }
    void TearDown() override {
        MachineLoopResetForTest();
        EXPECT_EQ(HaltWatchCount(), watchedBefore);
        close(g_pipe[0]);
        close(g_pipe[1]);
        InterruptsResetForTest();
        platform.TearDown();
    }
    PlatformFixture platform;
    int watchedBefore = 0;
};

TEST_F(MachineLoopTest, EachTickRaisesTheTimerAndEveryTurnTheDosIdleCall) {
    MachineLoopSetLocalCalls(Serve, PipeFd);
    uint32_t start = BiosTickCount();
    for (int i = 0; i < 5; ++i) MachineLoopRound();
    // The first turn only learns the count; each halt then waited for (made) one tick.
    EXPECT_EQ(BiosTickCount() - start, 5u);
    EXPECT_EQ(g_timer, 4);
    EXPECT_EQ(g_idle, 5);
    EXPECT_EQ(g_served, 5);
    EXPECT_EQ(HaltWatchCount(), watchedBefore + 1);   // the local calls' descriptor
    // A local program's bytes end the halt before the tick: an idle call, but no timer.
    ASSERT_EQ(write(g_pipe[1], "x", 1), 1);
    uint32_t before = BiosTickCount();
    MachineLoopRound();   // the tick made by the previous halt
    MachineLoopRound();
    EXPECT_EQ(BiosTickCount(), before);
    EXPECT_EQ(g_timer, 5);
    EXPECT_EQ(g_idle, 7);
    EXPECT_EQ(g_served, 7);
}

TEST_F(MachineLoopTest, ATurnThatLastsIntoTheNextTickIsFollowedWithoutAHalt) {
    MachineLoopSetLocalCalls(Serve, nullptr);
    MachineLoopRound();
    uint32_t start = BiosTickCount();
    g_busyServe = true;
    MachineLoopRound();
    EXPECT_EQ(BiosTickCount() - start, 1u);   // the work's tick only: no halt made another
    g_busyServe = false;
    MachineLoopRound();   // the new tick raises the timer; this idle turn halts again
    EXPECT_EQ(BiosTickCount() - start, 2u);
    EXPECT_EQ(g_timer, 2);
}

TEST_F(MachineLoopTest, WithoutLocalCallsTheLoopStillRuns) {
    MachineLoopRound();
    MachineLoopRound();
    EXPECT_EQ(g_timer, 1);
    EXPECT_EQ(g_idle, 2);
    EXPECT_EQ(HaltWatchCount(), watchedBefore);
}

TEST_F(MachineLoopTest, StopSignalsEndTheLoop) {
    struct sigaction previous[2];
    sigaction(SIGINT, nullptr, &previous[0]);
    sigaction(SIGTERM, nullptr, &previous[1]);
    MachineCatchStopSignals();
    EXPECT_FALSE(MachineStopRequested());
    raise(SIGTERM);
    EXPECT_TRUE(MachineStopRequested());
    MachineLoop();   // returns at once
    MachineLoopResetForTest();
    raise(SIGINT);
    EXPECT_TRUE(MachineStopRequested());
    sigaction(SIGINT, &previous[0], nullptr);
    sigaction(SIGTERM, &previous[1], nullptr);
}

}  // namespace
