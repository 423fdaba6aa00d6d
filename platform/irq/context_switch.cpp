// The stack switch, announced to AddressSanitizer when it watches the stacks.
//
// On x86-64 a few instructions exchange the stack pointer after pushing the registers a called
// function must keep (the frame then holds only the stack pointer), as the machine's switch does;
// elsewhere ucontext does it, at the price of a system call per switch for the signal mask, which
// nothing in the program changes (-DOZNI_UCONTEXT_SWITCH chooses it on x86-64 too).
#include "platform/irq/context_switch.h"

#if defined(__x86_64__) && !defined(OZNI_UCONTEXT_SWITCH)
#define OZNI_STACK_SWITCH_ASM 1
#else
#define OZNI_STACK_SWITCH_ASM 0
#include <ucontext.h>
#endif

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#if OZNI_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

#if OZNI_STACK_SWITCH_ASM
// Pushes rbp, rbx, r12-r15 and the SSE and x87 control words on the running stack, stores the
// stack pointer in *save, loads `to` and pops the same from there: the return lands where that
// stack last called this, or at the entry of a first frame.
extern "C" void OzniStackSwitch(void** save, void* to);
asm(R"(
    .text
    .globl OzniStackSwitch
    .hidden OzniStackSwitch
    .type OzniStackSwitch, @function
OzniStackSwitch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size OzniStackSwitch, .-OzniStackSwitch
    .section .note.GNU-stack,"",@progbits
    .text
)");
constexpr uint32_t MXCSR_DEFAULT = 0x1F80;   // all exceptions masked, round to nearest
constexpr uint16_t X87_CONTROL_DEFAULT = 0x037F;
#endif

struct HostFrame {
#if OZNI_STACK_SWITCH_ASM
    void* stackPointer;       // where the pushed registers lie
#else
    ucontext_t context;
#endif
    void (*entry)();          // a first frame: what it runs
    const void* stackBottom;  // the stack the flow runs on (AddressSanitizer)
    size_t stackSize;
    void* fakeStack;          // AddressSanitizer's state of the flow while it is parked
};
static_assert(sizeof(HostFrame) <= CONTEXT_FRAME_BYTES, "a host frame fits a ContextFrame");
static_assert(alignof(HostFrame) <= alignof(ContextFrame), "a ContextFrame can hold a host frame");

// The switch in progress: the flow that left (its stack bounds are learnt where the switch lands)
// and the frame being resumed (a first frame's entry is read there).
struct SwitchState {
    HostFrame* leaving;
    HostFrame* arriving;
    void (*runBody)();           // ContextRunOnStack's body and where to come back to
    ContextFrame* runBack;
};
SwitchState g_switch;

HostFrame* Host(ContextFrame* frame) { return reinterpret_cast<HostFrame*>(frame->bytes); }

// Where every switch lands: tells AddressSanitizer the change of stack is complete and records
// the bounds of the stack the leaving flow runs on, for the switch that will resume it.
void Landed(void* fakeStack) {
#if OZNI_ASAN
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(fakeStack, &bottom, &size);
    if (g_switch.leaving) {
        g_switch.leaving->stackBottom = bottom;
        g_switch.leaving->stackSize = size;
    }
#else
    (void)fakeStack;
#endif
}

void Start() {
    void (*entry)() = g_switch.arriving->entry;
    Landed(nullptr);
    entry();
    abort();   // an entry never returns
}

void RunBody() {
    void (*body)() = g_switch.runBody;
    ContextFrame* back = g_switch.runBack;
    body();
    ContextSwitch(nullptr, back);
}

}  // namespace

ContextFrame* ContextFrameAtTop(void* stack, uint32_t size, void (*entry)()) {
#if OZNI_ASAN
    // The area is new to whatever runs there now: marks that an abandoned flow left must go.
    __asan_unpoison_memory_region(stack, size);
#endif
    uintptr_t low = reinterpret_cast<uintptr_t>(stack);
    uintptr_t top = (low + size - sizeof(ContextFrame)) & ~static_cast<uintptr_t>(alignof(ContextFrame) - 1);
    ContextFrame* frame = new (reinterpret_cast<void*>(top)) ContextFrame;
    HostFrame* host = new (frame->bytes) HostFrame;
#if OZNI_STACK_SWITCH_ASM
    // What OzniStackSwitch pops, below the frame: the control words, six registers, the entry
    // as the return address, and a return address for the entry itself (never used), so that
    // the entry starts with the stack aligned as after a call.
    uint64_t* words = reinterpret_cast<uint64_t*>(top);
    words[-1] = 0;
    words[-2] = reinterpret_cast<uint64_t>(&Start);
    for (int i = 3; i <= 8; ++i) words[-i] = 0;
    words[-9] = static_cast<uint64_t>(X87_CONTROL_DEFAULT) << 32 | MXCSR_DEFAULT;
    host->stackPointer = &words[-9];
#else
    getcontext(&host->context);
    host->context.uc_stack.ss_sp = stack;
    host->context.uc_stack.ss_size = top - low;
    host->context.uc_link = nullptr;
    makecontext(&host->context, Start, 0);
#endif
    host->entry = entry;
    host->stackBottom = stack;
    host->stackSize = top - low;
    host->fakeStack = nullptr;
    return frame;
}

void ContextSwitch(ContextFrame* save, ContextFrame* to) {
    HostFrame* from = save ? new (save->bytes) HostFrame : nullptr;
    HostFrame* target = Host(to);
    g_switch.leaving = from;
    g_switch.arriving = target;
#if OZNI_ASAN
    __sanitizer_start_switch_fiber(from ? &from->fakeStack : nullptr, target->stackBottom, target->stackSize);
#endif
#if OZNI_STACK_SWITCH_ASM
    if (from == nullptr) {
        void* abandoned;
        OzniStackSwitch(&abandoned, target->stackPointer);
        abort();   // nothing resumes an abandoned flow
    }
    OzniStackSwitch(&from->stackPointer, target->stackPointer);
#else
    if (from == nullptr) {
        setcontext(&target->context);
        abort();   // setcontext does not return
    }
    swapcontext(&from->context, &target->context);
#endif
    Landed(from->fakeStack);
}

void ContextRunOnStack(void* stack, uint32_t size, void (*body)()) {
    ContextFrame back;
    ContextFrame* first = ContextFrameAtTop(stack, size, RunBody);
    g_switch.runBody = body;
    g_switch.runBack = &back;
    ContextSwitch(&back, first);
}

void ContextFillStack(void* stack, uint32_t size, uint8_t fill) {
#if OZNI_ASAN
    __asan_unpoison_memory_region(stack, size);
#endif
    memset(stack, fill, size);
}

// Reads below and into live frames, whose guard zones the sanitizer would report.
#if OZNI_ASAN
__attribute__((no_sanitize_address))
#endif
uint32_t ContextStackUntouched(const void* stack, uint32_t size, uint8_t fill) {
    const uint8_t* bytes = static_cast<const uint8_t*>(stack);
    uint32_t n = 0;
    while (n < size && bytes[n] == fill) ++n;
    return n;
}
