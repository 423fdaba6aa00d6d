// Going resident, the hooks, the slice and the WEB task.
#include "server/main/residency.h"

#include "platform/dos/dos_resident.h"
#include "platform/irq/context_switch.h"
#include "platform/local/server_end_transport.h"
#include "platform/machine/machine_loop.h"
#include "protocol/protocol.h"
#include "server/main/server_pass.h"
#include "server/core/settings.h"
#include "server/vars/kept_variables.h"
#include "server/vars/var_store.h"
#include "server/resident/api.h"
#include "server/tasks/task_kernel.h"

volatile uint8_t* InDosFlag;
uint16_t SliceBusy;
int16_t MainTaskId;
char* VarBuffer;
alignas(16) uint8_t WebStack[WEB_STACK_SIZE];
alignas(16) uint8_t SliceStack[SLICE_STACK_SIZE];

namespace {

constexpr uint8_t FAIL_THE_CALL = 3;

// The paragraphs behind the program's static data, where the variable buffer lies. On the host
// they are a static area of the largest size, of which cvp_buf_len bytes are used.
alignas(16) char g_residentMemory[VAR_BUFFER_MAX];

struct ResidentHooks {
    InterruptVector previousTimer;   // chained by TimerHook
    InterruptVector previousIdle;    // chained by IdleHook
    InterruptVector savedCriticalError;   // the interrupted program's, during a slice
    void* savedDta;                       // the interrupted program's, during a slice
    int (*pass)();
};

ResidentHooks g_hooks = {{}, {}, {}, nullptr, ServerPass};

// Calls a previous handler as an interrupt would, on a copy: a hook leaves the registers as the
// interrupted program had them.
void Chain(const InterruptVector& previous, const RegisterRecord* regs) {
    if (previous.handler == nullptr) return;
    RegisterRecord copy = *regs;
    previous.handler(&copy);
}

// Steps 3 and 4 of both hooks: a slice unless one runs (or, for the timer, DOS is busy).
void SliceUnlessBusy(bool dosMustBeIdle) {
    DisableInterrupts();
    if ((!dosMustBeIdle || *InDosFlag == 0) && SliceBusy == 0) {
        SliceBusy = 1;
        EnableInterrupts();
        WebSlice();
        DisableInterrupts();
        SliceBusy = 0;
    }
    EnableInterrupts();
}

// The slice on its own stack: the interrupted program's disk transfer address and critical
// error handler are put aside, MAIN sleeps and WEB runs until the kernel chooses MAIN again.
void SliceOnItsStack() {
    g_hooks.savedDta = DosGetDta();
    DosSetDta(DosProgramDta());
    g_hooks.savedCriticalError = GetVector(CRITICAL_ERROR_VECTOR);
    SetVector(CRITICAL_ERROR_VECTOR, InterruptVector{CriticalErrorHook, nullptr, 0});
    EnableInterrupts();
    TaskSleep(static_cast<uint16_t>(static_cast<uint16_t>(Settings.maxTickSlice) * MS_PER_TICK));
    DisableInterrupts();
    SetVector(CRITICAL_ERROR_VECTOR, g_hooks.savedCriticalError);
    DosSetDta(g_hooks.savedDta);
}

}  // namespace

uint16_t ResidentInstall() {
    // 1. The DOS busy byte, read by every timer tick.
    InDosFlag = DosBusyFlag();
    // 2. WEB on its filled stack; this first task starts the kernel with MAIN and IDLE.
    ContextFillStack(WebStack, sizeof WebStack, WEB_STACK_FILL);
    CreateTask("WEB", WebTaskBody, WebStack, sizeof WebStack);
    // 3. The running program is MAIN.
    MainTaskId = CurrentTaskId();
    // 4-5. The variable buffer behind the static data, starting empty. On the host the whole
    //      process stays resident, so the paragraphs counted are those of the buffer.
    VarBuffer = g_residentMemory;
    StoreSetBuffer(VarBuffer, Settings.varStoreSize);
    uint16_t paragraphs = static_cast<uint16_t>(Settings.varStoreSize / 16);
    // 6. The hooks, with interrupts masked so that no tick finds half of them.
    DisableInterrupts();
    g_hooks.previousIdle = GetVector(DOS_IDLE_VECTOR);
    SetVector(DOS_IDLE_VECTOR, InterruptVector{IdleHook, nullptr, 0});
    g_hooks.previousTimer = GetVector(TIMER_VECTOR);
    SetVector(TIMER_VECTOR, InterruptVector{TimerHook, nullptr, 0});
    ApiInstall();
    EnableInterrupts();
    return paragraphs;
}

void GoResident() {
    uint16_t paragraphs = ResidentInstall();
    // Local programs reach the hook through the machine loop, which serves their calls.
    if (LocalCallsStart()) MachineLoopSetLocalCalls(LocalCallsServe, LocalCallsWatchFd);
    // A host's stop is not a power cut: the last second's changes of kept variables reach the file.
    MachineLoopSetStopHook(KeptVariablesFlush);
    // 7. Terminate and stay resident with exit code 0.
    DosKeepResident(0, paragraphs);
}

void TimerHook(RegisterRecord* regs) {
    // The BIOS counts the tick and acknowledges the interrupt controller before anything else.
    Chain(g_hooks.previousTimer, regs);
    SliceUnlessBusy(true);
}

void IdleHook(RegisterRecord* regs) {
    // DOS issues INT 28h while it waits for console input: its busy byte is set then, and says
    // nothing.
    Chain(g_hooks.previousIdle, regs);
    SliceUnlessBusy(false);
}

void WebSlice() {
    DisableInterrupts();
    ContextRunOnStack(SliceStack, sizeof SliceStack, SliceOnItsStack);
    EnableInterrupts();
}

void CriticalErrorHook(RegisterRecord* regs) { regs->ax = RegPair(RegHigh(regs->ax), FAIL_THE_CALL); }

void WebTaskBody() {
    for (;;) {
        g_hooks.pass();
        TaskWake(MainTaskId);
    }
}

void ResidentSetPassForTest(int (*pass)()) { g_hooks.pass = pass != nullptr ? pass : ServerPass; }
