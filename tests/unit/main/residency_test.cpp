// The slices of the resident server with ticks the test drives: the test's code is the
// interrupted foreground program (MAIN) and raises INT 8 and INT 28h itself; the pass that WEB
// runs is the test's, which works one tick per turn and yields as the server pass does.
#include <gtest/gtest.h>

#include "platform/dos/dos_file.h"
#include "platform/dos/dos_resident.h"
#include "platform/irq/context_switch.h"
#include "platform/irq/interrupts.h"
#include "server/core/settings.h"
#include "server/vars/var_store.h"
#include "server/lift/lift.h"
#include "server/main/residency.h"
#include "server/tasks/task_kernel.h"
#include "tests/support/platform_fixture.h"

namespace {

struct SliceLog {
    int timerChained;      // the previous INT 8 handler ran (the BIOS counted the tick)
    int idleChained;
    int passesStarted;
    int turns;             // turns of the busy pass, across slices
    int turnsToFinish;     // the busy pass returns after this many turns (0: never)
    bool raiseTimerInside; // the busy pass sees a timer tick in every turn
    bool busyInside;       // SliceBusy was 1 in every turn
    bool onOwnStacks;      // MAIN's frame lay on the slice stack and WEB ran on its own stack
    bool dtaAndErrorHookOwn;
    uint16_t criticalAnswer;
};
SliceLog g_log;

void CountTimer(RegisterRecord*) { g_log.timerChained++; }
void CountIdle(RegisterRecord*) { g_log.idleChained++; }
void ForegroundCriticalError(RegisterRecord* regs) { regs->ax = 0x0001; }   // "retry"

bool Inside(const void* p, const void* area, uint32_t size) {
    const uint8_t* at = static_cast<const uint8_t*>(p);
    const uint8_t* low = static_cast<const uint8_t*>(area);
    return at >= low && at < low + size;
}

// Work that lasts a tick per turn, yielding after each turn as the server pass does while it
// sends.
int BusyPass() {
    g_log.passesStarted++;
    for (;;) {
        g_log.turns++;
        int local = 0;
        g_log.busyInside = g_log.busyInside && SliceBusy == 1;
        g_log.onOwnStacks = g_log.onOwnStacks && Inside(&local, WebStack, sizeof WebStack) &&
                            Inside(TaskTable[0].savedStack, SliceStack, sizeof SliceStack);
        if (g_log.raiseTimerInside) {
            RegisterRecord regs = {};
            RaiseInterrupt(0x08, &regs);
        }
        if (g_log.turns == g_log.turnsToFinish) return 0;
        ClockAdvanceTicks(1);
        TaskYield();
    }
}

// An idle server's pass: nothing to do, so it ends at once (after its closing yield).
int QuickPass() {
    g_log.passesStarted++;
    g_log.dtaAndErrorHookOwn = DosGetDta() == DosProgramDta() &&
                               GetVector(0x24).handler == CriticalErrorHook;
    RegisterRecord regs = {};
    regs.ax = 0x1A00;
    CallInterrupt(0x24, &regs);
    g_log.criticalAnswer = regs.ax;
    TaskYield();
    return 0;
}

// A read and a write that meet a host I/O error; what they returned and the DOS error after each.
struct FaultedCalls { int32_t read, readError, write, writeError; };
FaultedCalls g_faulted;
int g_foregroundAsked;

void RetryCritical(RegisterRecord* regs) {
    g_foregroundAsked++;
    regs->ax = RegPair(RegHigh(regs->ax), 1);   // retry
}

FaultedCalls ReadAndWriteWithFaults() {
    FaultedCalls r;
    char bytes[8];
    int h = DosOpen("C:\\F.TXT", DOS_READ);
    DosCriticalFaultAfter(1);
    r.read = DosRead(h, bytes, sizeof bytes);
    r.readError = DosLastError();
    DosClose(h);
    h = DosCreate("C:\\G.TXT");
    DosCriticalFaultAfter(1);
    r.write = DosWrite(h, "xy", 2);
    r.writeError = DosLastError();
    DosClose(h);
    return r;
}

int FaultPass() {
    g_log.passesStarted++;
    g_faulted = ReadAndWriteWithFaults();
    TaskYield();
    return 0;
}

class ResidencyTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        InterruptsResetForTest();
        TaskKernelResetForTest();
        ResetSettings();
        g_log = SliceLog{};
        g_log.busyInside = true;
        g_log.onOwnStacks = true;
        SetVector(0x08, InterruptVector{CountTimer, nullptr, 0});
        SetVector(0x28, InterruptVector{CountIdle, nullptr, 0});
    }
    void TearDown() override {
        ResidentSetPassForTest(nullptr);
        TaskKernelResetForTest();
        InterruptsResetForTest();
        StoreSetBuffer(nullptr, 0);
        SliceBusy = 0;
        *DosBusyFlag() = 0;
        PlatformTest::TearDown();
    }
    void Install(int16_t maxTickSlice, int (*pass)()) {
        Settings.maxTickSlice = maxTickSlice;
        ResidentSetPassForTest(pass);
        ResidentInstall();
    }
    static void Raise(uint8_t vector) {
        RegisterRecord regs = {};
        RaiseInterrupt(vector, &regs);
    }
};

TEST_F(ResidencyTest, GoingResidentStartsTheKernelWithWebAndHooksTheInterrupts) {
    Install(1, QuickPass);
    EXPECT_EQ(MainTaskId, TASK_ID_BASE);
    EXPECT_EQ(CurrentTaskId(), TASK_ID_BASE);
    ASSERT_NE(ReadyList, nullptr);
    EXPECT_STREQ(ReadyList->name, "WEB");
    EXPECT_EQ(GetVector(0x08).handler, TimerHook);
    EXPECT_EQ(GetVector(0x28).handler, IdleHook);
    // The WEB stack is filled, apart from its first frame and the registers it resumes with.
    EXPECT_GE(ContextStackUntouched(WebStack, sizeof WebStack, WEB_STACK_FILL),
              sizeof WebStack - sizeof(ContextFrame) - 128);
    // The variable buffer is in place and empty.
    ASSERT_NE(VarBuffer, nullptr);
    EXPECT_EQ(StoreEntryAt(0), nullptr);
    EXPECT_EQ(StoreCreate("X", "1"), 0);
}

TEST_F(ResidencyTest, ABusyPassKeepsTheProcessorForMaxTickSliceTicks) {
    struct Case { int16_t maxTickSlice; int ticks; } cases[] = {
        {0, 1},        // 0 counts as one tick
        {1, 1},        // the default
        {3, 3},        // a busy server may keep the processor three ticks
        {1191, 1191},  // 65505 ms, the longest slice the 16-bit product allows
        {1192, 1},     // 65560 ms wraps to 24: less than a tick, so one
        {1200, 8},     // 66000 ms wraps to 464: eight ticks
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        Install(c.maxTickSlice, BusyPass);
        uint32_t start = BiosTickCount();
        Raise(0x08);
        EXPECT_EQ(g_log.turns, c.ticks) << c.maxTickSlice;
        EXPECT_EQ(BiosTickCount() - start, static_cast<uint32_t>(c.ticks)) << c.maxTickSlice;
        EXPECT_EQ(g_log.timerChained, 1);
        EXPECT_EQ(SliceBusy, 0);
        EXPECT_EQ(CurrentTaskId(), MainTaskId);
    }
}

TEST_F(ResidencyTest, TicksInsideASliceOnlyChainAndTheUnfinishedPassGoesOnNextSlice) {
    Install(3, BusyPass);
    g_log.raiseTimerInside = true;
    Raise(0x08);
    EXPECT_EQ(g_log.turns, 3);
    EXPECT_EQ(g_log.timerChained, 1 + 3);   // every tick reached the BIOS, none started a slice
    EXPECT_TRUE(g_log.busyInside);
    EXPECT_TRUE(g_log.onOwnStacks);
    // The pass yielded in its third turn; the next slice resumes it there.
    Raise(0x28);
    EXPECT_EQ(g_log.turns, 6);
    EXPECT_EQ(g_log.passesStarted, 1);
    EXPECT_EQ(g_log.idleChained, 1);
}

TEST_F(ResidencyTest, AFinishedPassEndsTheSliceAtOnce) {
    Install(3, BusyPass);
    g_log.turnsToFinish = 2;
    uint32_t start = BiosTickCount();
    Raise(0x08);
    // Two turns, one tick of work: MAIN is back before its wake tick, woken by the end of the pass.
    EXPECT_EQ(g_log.turns, 2);
    EXPECT_EQ(BiosTickCount() - start, 1u);
    EXPECT_EQ(CurrentTaskId(), MainTaskId);
    Raise(0x08);
    EXPECT_EQ(g_log.passesStarted, 2);
}

TEST_F(ResidencyTest, TimerWaitsWhileDosIsBusyButDosIdleCallsDoNot) {
    Install(1, QuickPass);
    *InDosFlag = 1;
    Raise(0x08);
    EXPECT_EQ(g_log.timerChained, 1);
    EXPECT_EQ(g_log.passesStarted, 0);   // nothing is queued for this tick either
    Raise(0x28);
    EXPECT_EQ(g_log.idleChained, 1);
    EXPECT_EQ(g_log.passesStarted, 1);
    *InDosFlag = 0;
    Raise(0x08);
    EXPECT_EQ(g_log.passesStarted, 2);
}

TEST_F(ResidencyTest, ASliceHasItsOwnTransferAddressAndFailsCriticalErrors) {
    Install(1, QuickPass);
    uint8_t foregroundDta[DOS_DTA_SIZE];
    DosSetDta(foregroundDta);
    SetVector(0x24, InterruptVector{ForegroundCriticalError, nullptr, 0});
    Raise(0x28);
    ASSERT_EQ(g_log.passesStarted, 1);
    EXPECT_TRUE(g_log.dtaAndErrorHookOwn);
    EXPECT_EQ(g_log.criticalAnswer, 0x1A03);   // AL = 3, fail the call; AH kept
    // The foreground program gets its own back.
    EXPECT_EQ(DosGetDta(), foregroundDta);
    EXPECT_EQ(GetVector(0x24).handler, ForegroundCriticalError);
    DosSetDta(nullptr);
}

TEST_F(ResidencyTest, AHostIoErrorInsideASliceFailsTheCallInsteadOfAskingTheForeground) {
    platform.WriteFile("F.TXT", "abc", 3);
    g_foregroundAsked = 0;
    // No handler at all: the calls fail.
    FaultedCalls none = ReadAndWriteWithFaults();
    EXPECT_EQ(none.read, -1);
    EXPECT_EQ(none.readError, DOS_ERR_FAIL_ON_INT24);
    EXPECT_EQ(none.write, -1);
    EXPECT_EQ(none.writeError, DOS_ERR_FAIL_ON_INT24);
    // The foreground program's handler has each call repeated, and the repeat succeeds.
    SetVector(0x24, InterruptVector{RetryCritical, nullptr, 0});
    FaultedCalls foreground = ReadAndWriteWithFaults();
    EXPECT_EQ(foreground.read, 3);
    EXPECT_EQ(foreground.write, 2);
    EXPECT_EQ(g_foregroundAsked, 2);
    // Inside a slice the server's hook answers, and the server sees an ordinary failure.
    Install(1, FaultPass);
    Raise(0x28);
    ASSERT_EQ(g_log.passesStarted, 1);
    EXPECT_EQ(g_faulted.read, -1);
    EXPECT_EQ(g_faulted.readError, DOS_ERR_FAIL_ON_INT24);
    EXPECT_EQ(g_faulted.write, -1);
    EXPECT_EQ(g_faulted.writeError, DOS_ERR_FAIL_ON_INT24);
    EXPECT_EQ(g_foregroundAsked, 2);
    EXPECT_EQ(GetVector(0x24).handler, RetryCritical);
}

TEST_F(ResidencyTest, RealServerPassesRunOnTheWebStackWithRoomToSpare) {
    Install(1, nullptr);
    for (int i = 0; i < 40; ++i) {   // the lift model steps once a second: about two seconds
        ClockAdvanceTicks(1);
        Raise(0x08);
        Raise(0x28);
    }
    char value[8];
    EXPECT_EQ(StoreGet("FLOOR1", value, sizeof value), 0);   // the lift model ran in WEB
    EXPECT_GT(ContextStackUntouched(WebStack, sizeof WebStack, WEB_STACK_FILL), sizeof WebStack / 2);
    LiftRemove();
}

}  // namespace
