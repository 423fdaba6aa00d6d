// The task kernel with ticks the test drives: creation limits and names, the order in which
// tasks take turns, sleeping by ticks (also across midnight), waking, the switch lock, priority 0
// and ending a task. The test's own code is MAIN once the first task is created.
#include <gtest/gtest.h>

#include <string>

#include "platform/irq/interrupts.h"
#include "protocol/protocol.h"
#include "server/tasks/task_kernel.h"
#include "tests/support/platform_fixture.h"

namespace {

constexpr uint32_t TEST_STACK = 65536;
alignas(16) uint8_t g_stacks[MAX_TASKS][TEST_STACK];

// What the test tasks did, in order: one letter per turn.
std::string g_log;
int g_turns;            // turns of the ticking task
int g_wakeMainAt;       // the ticking task wakes MAIN on this turn (0: never)

void TaskA() { for (;;) { g_log += 'A'; TaskYield(); } }
void TaskB() { for (;;) { g_log += 'B'; TaskYield(); } }
void Ender() { g_log += 'E'; EndTask(); }
// Busy work that lasts one tick per turn, then yields.
void Ticker() {
    for (;;) {
        ++g_turns;
        if (g_turns == g_wakeMainAt) TaskWake(TASK_ID_BASE);
        ClockAdvanceTicks(1);
        TaskYield();
    }
}

class TaskKernelTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        InterruptsResetForTest();
        TaskKernelResetForTest();
        g_log.clear();
        g_turns = 0;
        g_wakeMainAt = 0;
    }
    void TearDown() override {
        TaskKernelResetForTest();
        PlatformTest::TearDown();
    }
    int16_t Create(const char* name, void (*entry)(), int stack) {
        return CreateTask(name, entry, g_stacks[stack], TEST_STACK);
    }
    TaskRecord& Record(int16_t id) { return TaskTable[id - TASK_ID_BASE]; }
};

TEST_F(TaskKernelTest, BeforeTheFirstTaskNothingSwitchesAndNobodyRuns) {
    EXPECT_EQ(CurrentTaskId(), TASK_ID_BASE + MAX_TASKS);
    EXPECT_EQ(TaskYield(), 0);
    EXPECT_EQ(TaskSleep(1000), 0);
    EXPECT_EQ(TaskWake(TASK_ID_BASE), 0);
    EXPECT_EQ(CurrentTask, nullptr);
    EXPECT_EQ(ReadyList, nullptr);
    EXPECT_EQ(TaskTable[0].inUse, 0);
}

TEST_F(TaskKernelTest, FirstTaskStartsTheKernelAndANinthTaskFails) {
    EXPECT_EQ(Create("WEB", TaskA, 0), TASK_ID_BASE + 2);
    EXPECT_EQ(CurrentTaskId(), TASK_ID_BASE);
    EXPECT_STREQ(Record(TASK_ID_BASE).name, "MAIN");
    EXPECT_EQ(Record(TASK_ID_BASE).priority, 2);
    EXPECT_STREQ(Record(TASK_ID_BASE + 1).name, "IDLE");
    EXPECT_EQ(Record(TASK_ID_BASE + 1).priority, 1);
    // The new task leads the ready list, IDLE behind it.
    ASSERT_EQ(ReadyList, &Record(TASK_ID_BASE + 2));
    EXPECT_EQ(ReadyList->next, &Record(TASK_ID_BASE + 1));
    for (int16_t id = TASK_ID_BASE + 3; id < TASK_ID_BASE + MAX_TASKS; ++id)
        EXPECT_EQ(Create("T", TaskA, id - TASK_ID_BASE - 2), id);
    TaskRecord head = *ReadyList;
    EXPECT_EQ(Create("NINTH", TaskA, 6), -1);
    EXPECT_EQ(ReadyList, &Record(TASK_ID_BASE + MAX_TASKS - 1));   // unchanged
    EXPECT_EQ(ReadyList->next, head.next);
}

TEST_F(TaskKernelTest, NamesOfMoreThanEightCharactersBecomeEmpty) {
    struct Case { const char* name; const char* kept; } cases[] = {
        {"ABCDEFGH", "ABCDEFGH"},   // exactly 8 fit
        {"ABCDEFGHI", ""},          // 9 do not: the task is created without a name
        {nullptr, ""},              // no name given
        {"", ""},
    };
    for (const Case& c : cases) {
        int16_t id = Create(c.name, TaskA, 0);
        ASSERT_GT(id, 0);
        EXPECT_STREQ(Record(id).name, c.kept) << (c.name ? c.name : "(null)");
    }
}

TEST_F(TaskKernelTest, EqualPrioritiesTakeTurnsInListOrderAndAYieldHandsOver) {
    Create("A", TaskA, 0);
    Create("B", TaskB, 1);   // created last, so at the head
    // MAIN yields to B, B to A (MAIN went to the tail), A to MAIN: IDLE has a lower priority.
    TaskYield();
    EXPECT_EQ(g_log, "BA");
    TaskYield();
    EXPECT_EQ(g_log, "BABA");
    EXPECT_EQ(CurrentTaskId(), TASK_ID_BASE);
}

TEST_F(TaskKernelTest, SleepLastsWholeTicksAtLeastOne) {
    Create("T", Ticker, 0);
    struct Case { uint16_t ms; uint32_t ticks; } cases[] = {
        {0, 1},      // no time at all still sleeps a tick
        {MS_PER_TICK - 1, 1},     // below one tick
        {MS_PER_TICK, 1},
        {2 * MS_PER_TICK, 2},
        {65535, 1191},   // the longest sleep
    };
    for (const Case& c : cases) {
        uint32_t before = BiosTickCount();
        int turns = g_turns;
        LockTaskSwitch();   // the wake tick is set, but nothing switches
        TaskSleep(c.ms);
        EXPECT_EQ(Record(TASK_ID_BASE).wakeTick, before + c.ticks) << c.ms;
        EXPECT_EQ(g_turns, turns);
        UnlockTaskSwitch();
        // Now MAIN sleeps while the ticking task works, one tick a turn, until the wake tick.
        TaskSleep(c.ms);
        EXPECT_EQ(BiosTickCount(), before + c.ticks) << c.ms;
        EXPECT_EQ(static_cast<uint32_t>(g_turns - turns), c.ticks) << c.ms;
    }
}

TEST_F(TaskKernelTest, SwitchLockHoldsEveryTaskWhereItIs) {
    Create("A", TaskA, 0);
    LockTaskSwitch();
    LockTaskSwitch();
    TaskYield();
    EXPECT_EQ(TaskWake(TASK_ID_BASE + 2), 0);
    UnlockTaskSwitch();
    TaskYield();
    EXPECT_EQ(g_log, "");   // still locked once
    UnlockTaskSwitch();
    TaskYield();
    EXPECT_EQ(g_log, "A");
}

TEST_F(TaskKernelTest, PriorityZeroNeverRunsEvenAlone) {
    int16_t id = Create("A", TaskA, 0);
    Record(id).priority = 0;
    Record(TASK_ID_BASE + 1).priority = 0;   // IDLE too: nothing else is eligible
    TaskYield();
    EXPECT_EQ(g_log, "");
    EXPECT_EQ(CurrentTaskId(), TASK_ID_BASE);
    // MAIN asleep and nobody eligible: the sleep returns at once, without a switch.
    TaskSleep(MS_PER_TICK);
    EXPECT_EQ(g_log, "");
}

TEST_F(TaskKernelTest, WakeOutsideTheIdentifiersIsRefusedAndChangesNothing) {
    Create("A", TaskA, 0);
    LockTaskSwitch();
    TaskSleep(110);
    uint32_t wake = Record(TASK_ID_BASE).wakeTick;
    EXPECT_EQ(TaskWake(TASK_ID_BASE - 1), -2);             // 1283
    EXPECT_EQ(TaskWake(TASK_ID_BASE + MAX_TASKS), -2);     // 1292
    EXPECT_EQ(Record(TASK_ID_BASE).wakeTick, wake);
    EXPECT_EQ(TaskWake(TASK_ID_BASE), 0);
    EXPECT_EQ(Record(TASK_ID_BASE).wakeTick, 0u);
    UnlockTaskSwitch();
    EXPECT_EQ(TaskWake(TASK_ID_BASE + MAX_TASKS - 1), 0);   // a free record: the wake still yields
    EXPECT_EQ(g_log, "A");
}

TEST_F(TaskKernelTest, WakeTickSetBeforeMidnightWaitsForTheCounterToComeRound) {
    EmulatedTime lastSecond = {2026, 3, 14, 6, 23, 59, 59, 95};
    ClockSetManual(&lastSecond, false);
    ASSERT_EQ(BiosTickCount(), TICKS_PER_DAY - 1);
    Create("T", Ticker, 0);
    g_wakeMainAt = 40;
    // The wake tick lies past the last tick of the day; the counter restarts at 0 and MAIN sleeps
    // on until the ticking task wakes it.
    TaskSleep(110);
    EXPECT_EQ(Record(TASK_ID_BASE).wakeTick, 0u);
    EXPECT_EQ(g_turns, 40);
    EXPECT_EQ(BiosTickCount(), 38u);   // 39 ticks after the last of the day
}

TEST_F(TaskKernelTest, AnEndedTaskFreesItsRecordForTheNextOne) {
    int16_t id = Create("E", Ender, 0);
    TaskYield();
    EXPECT_EQ(g_log, "E");
    EXPECT_EQ(CurrentTaskId(), TASK_ID_BASE);
    EXPECT_EQ(Record(id).inUse, 0);
    for (TaskRecord* t = ReadyList; t; t = t->next) EXPECT_NE(t, &Record(id));
    EXPECT_EQ(Create("A", TaskA, 1), id);
    TaskYield();
    EXPECT_EQ(g_log, "EA");
}

TEST_F(TaskKernelTest, EverySwitchEndsWithInterruptsEnabled) {
    Create("A", TaskA, 0);
    DisableInterrupts();
    TaskYield();
    EXPECT_EQ(g_log, "A");
    EXPECT_TRUE(InterruptsEnabled());
}

}  // namespace
