// The task table, the ready list, the scheduler and the switch.
#include "server/tasks/task_kernel.h"

#include <cstring>

#include "platform/bios/bios_clock.h"
#include "platform/irq/interrupts.h"
#include "protocol/protocol.h"

TaskRecord TaskTable[MAX_TASKS];
TaskRecord* CurrentTask;
TaskRecord* ReadyList;
uint16_t SwitchLock;

namespace {

bool g_kernelStarted;
alignas(16) uint8_t IdleStack[IDLE_STACK_SIZE];   // zero: IDLE's frame needs no preparation

int16_t IdOf(const TaskRecord* t) { return static_cast<int16_t>(TASK_ID_BASE + (t - TaskTable)); }

// Where every task's first frame begins: a switch ends with interrupts enabled, also the first.
void TaskStart() {
    EnableInterrupts();
    CurrentTask->entry();
}

// The first free record, filled with a name, a priority and a first frame at the top of its
// stack; null when every record is used. The next link is left to the caller.
TaskRecord* NewRecord(const char* name, int16_t priority, void (*entry)(), void* stack, uint32_t size) {
    for (TaskRecord& t : TaskTable) {
        if (t.inUse) continue;
        t.inUse = 1;
        // A long name is not an error: the task simply has none.
        if (name != nullptr && strlen(name) < TASK_NAME_SIZE) memcpy(t.name, name, strlen(name) + 1);
        else t.name[0] = '\0';
        t.priority = priority;
        t.entry = entry;
        t.savedStack = ContextFrameAtTop(stack, size, TaskStart);
        t.wakeTick = 0;
        return &t;
    }
    return nullptr;
}

// Parks `from` (when it exists) in a frame on its own stack and resumes `to`. Interrupts are
// masked only while the stack is exchanged, and a switch always ends with them enabled.
void SwitchContext(TaskRecord* from, TaskRecord* to) {
    ContextFrame frame;
    DisableInterrupts();
    if (from != nullptr) from->savedStack = &frame;
    ContextSwitch(from != nullptr ? &frame : nullptr, to->savedStack);
    EnableInterrupts();
}

// Chooses the first eligible ready task of the highest priority above 0 (a later one wins only
// with a strictly greater priority), puts the running task at the tail and switches to it.
// Nothing eligible: the caller simply continues.
void Schedule() {
    if (SwitchLock != 0 || ReadyList == nullptr) return;
    uint32_t now = BiosTickCount();
    TaskRecord* chosen = nullptr;
    TaskRecord* beforeChosen = nullptr;
    int16_t best = 0;
    for (TaskRecord *t = ReadyList, *before = nullptr; t != nullptr; before = t, t = t->next) {
        if (t->wakeTick > now || t->priority <= best) continue;
        chosen = t;
        beforeChosen = before;
        best = t->priority;
    }
    if (chosen == nullptr) return;
    if (beforeChosen != nullptr) beforeChosen->next = chosen->next;
    else ReadyList = chosen->next;
    if (CurrentTask != nullptr) {
        CurrentTask->next = nullptr;
        TaskRecord** tail = &ReadyList;
        while (*tail != nullptr) tail = &(*tail)->next;
        *tail = CurrentTask;
    }
    TaskRecord* previous = CurrentTask;
    CurrentTask = chosen;
    SwitchContext(previous, chosen);
}

}  // namespace

int16_t CreateTask(const char* name, void (*entry)(), void* stack, uint32_t size) {
    // The first call starts the kernel: the caller becomes MAIN, IDLE is the whole ready list.
    // MAIN's first frame is never resumed (MAIN is running), so both may share the IDLE stack.
    if (!g_kernelStarted) {
        g_kernelStarted = true;
        CurrentTask = NewRecord("MAIN", TASK_PRIORITY, IdleLoop, IdleStack, sizeof IdleStack);
        ReadyList = NewRecord("IDLE", IDLE_PRIORITY, IdleLoop, IdleStack, sizeof IdleStack);
        ReadyList->next = nullptr;
    }
    TaskRecord* t = NewRecord(name, TASK_PRIORITY, entry, stack, size);
    if (t == nullptr) return -1;
    t->next = ReadyList;
    ReadyList = t;
    return IdOf(t);
}

int EndTask() {
    // Nothing is saved for the ended task, and it does not go back into the ready list.
    if (CurrentTask != nullptr) CurrentTask->inUse = 0;
    CurrentTask = nullptr;
    Schedule();
    return 0;
}

int16_t CurrentTaskId() {
    return CurrentTask != nullptr ? IdOf(CurrentTask) : static_cast<int16_t>(TASK_ID_BASE + MAX_TASKS);
}

int TaskYield() {
    Schedule();
    return 0;
}

int TaskSleep(uint16_t ms) {
    uint32_t ticks = ms / MS_PER_TICK;
    if (ticks == 0) ticks = 1;
    if (CurrentTask != nullptr) CurrentTask->wakeTick = BiosTickCount() + ticks;
    Schedule();
    return 0;
}

int TaskWake(int16_t id) {
    int index = id - TASK_ID_BASE;
    if (index < 0 || index >= MAX_TASKS) return -2;
    // Whether or not the record is in use; waking another task also yields the caller.
    TaskTable[index].wakeTick = 0;
    Schedule();
    return 0;
}

void LockTaskSwitch() { SwitchLock++; }

void UnlockTaskSwitch() { SwitchLock--; }

void IdleLoop() {
    for (;;) TaskYield();
}

void TaskKernelResetForTest() {
    memset(TaskTable, 0, sizeof TaskTable);
    CurrentTask = nullptr;
    ReadyList = nullptr;
    SwitchLock = 0;
    g_kernelStarted = false;
}
