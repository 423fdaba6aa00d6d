// The stack switch over ucontext, announced to AddressSanitizer when it watches the stacks.
#include "platform/irq/context_switch.h"

#include <ucontext.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#if OZNI_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

struct HostFrame {
    ucontext_t context;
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
    getcontext(&host->context);
    host->context.uc_stack.ss_sp = stack;
    host->context.uc_stack.ss_size = top - low;
    host->context.uc_link = nullptr;
    makecontext(&host->context, Start, 0);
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
    if (from == nullptr) {
        setcontext(&target->context);
        abort();   // setcontext does not return
    }
    swapcontext(&from->context, &target->context);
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
