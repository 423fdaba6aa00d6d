// The cooperative task kernel: at most MAX_TASKS tasks, each with its own stack, a priority and a
// wake tick on the BIOS tick counter. A task gives the processor away only by calling the kernel
// (yield, sleep, wake, end); the slices of the resident server are built on TaskSleep.
//
// The kernel starts with the first CreateTask, which also makes the running code MAIN (1284,
// priority 2) and creates IDLE (1285, priority 1, yields for ever). Until then (always, in
// foreground mode) there is no running task: TaskYield, TaskSleep and TaskWake return at once, so
// the server loop runs unchanged with and without the kernel. The kernel is never torn down.
#pragma once
#include <cstdint>

#include "platform/irq/context_switch.h"

constexpr int MAX_TASKS = 8;
constexpr int16_t TASK_ID_BASE = 0x504;   // identifiers run from 1284 to 1291, by table index
constexpr int TASK_NAME_SIZE = 9;         // 8 characters and the NUL
constexpr int16_t TASK_PRIORITY = 2;      // every created task, and MAIN
constexpr int16_t IDLE_PRIORITY = 1;
// The IDLE stack (shared with MAIN's unused first frame). On the host every task stack holds
// 64 KiB, because host calls need far more than the machine's few hundred bytes.
constexpr uint32_t IDLE_STACK_SIZE = 65536;

struct TaskRecord {
    uint16_t inUse;           // 0 free, 1 used
    ContextFrame* savedStack; // the task's frame while it is not running (on its own stack)
    int16_t priority;         // larger runs first; 0 or below never runs
    char name[TASK_NAME_SIZE];// empty when none was given or it was too long
    uint32_t wakeTick;        // BIOS tick from which the task may run; 0 = runnable now
    TaskRecord* next;         // link in the ReadyList
    void (*entry)();          // what the task's first frame runs (the host's resume address)
};

// TaskTable: one record per task, index i has identifier TASK_ID_BASE + i; taken lowest index
// first by CreateTask, freed by EndTask of the task itself; with all 8 used CreateTask fails.
extern TaskRecord TaskTable[MAX_TASKS];
// The running task: none before the kernel starts, and after EndTask until the next switch.
extern TaskRecord* CurrentTask;
// The tasks that exist and are not running, in order of preference among equal priorities:
// creation puts a task at the head, a switch puts the task that stops running at the tail.
extern TaskRecord* ReadyList;
// While not zero the scheduler does nothing (yields, sleeps and wakes return without switching).
extern uint16_t SwitchLock;

// 1284..1291, or -1 when all records are used. Entry never returns; the stack area is prepared
// by the caller (at least CONTEXT_MIN_STACK bytes); name may be null.
int16_t CreateTask(const char* name, void (*entry)(), void* stack, uint32_t size);
// Frees the running task's record and runs another; returns 0 only when none could be chosen.
int EndTask();
// The running task's identifier; TASK_ID_BASE + MAX_TASKS (1292) when there is none.
int16_t CurrentTaskId();
int TaskYield();                  // 0
int TaskSleep(uint16_t ms);       // 0; ms / 55 ticks, at least one
int TaskWake(int16_t id);         // 0, or -2 for an identifier outside 1284..1291
void LockTaskSwitch();
void UnlockTaskSwitch();
// The entry of IDLE: yields for ever.
void IdleLoop();

// ---- Test interface -------------------------------------------------------------------------
// Forgets every task and the kernel's start (the tasks that were parked are abandoned); the
// caller becomes code outside any task again.
void TaskKernelResetForTest();
