// The processor's stack switch, for the task kernel and the slice's own stack.
//
// On the machine a task's registers are pushed on its own stack and the stack pointer is
// exchanged. On the host a ContextFrame holds what the host needs to resume a flow of control
// (on x86-64 the stack pointer, the registers being pushed below it as on the machine; elsewhere
// a ucontext record; under AddressSanitizer also the bounds of the stack the flow runs on, which
// the sanitizer is told at each change of stack). A switch saves the
// running flow into a frame that the caller keeps on its own stack, so a parked flow's frame lies
// on that flow's stack, where the pushed registers would lie.
//
// Switches never touch the interrupt mask: the caller masks and unmasks around the exchange.
#pragma once
#include <cstdint>

#if defined(__x86_64__) && !defined(OZNI_UCONTEXT_SWITCH)
constexpr uint32_t CONTEXT_FRAME_BYTES = 64;     // the registers are pushed on the stack itself
#elif defined(__aarch64__)
constexpr uint32_t CONTEXT_FRAME_BYTES = 5120;   // the host's register record is large there
#else
constexpr uint32_t CONTEXT_FRAME_BYTES = 1536;
#endif
struct alignas(16) ContextFrame {
    unsigned char bytes[CONTEXT_FRAME_BYTES];
};

// A stack area must hold the first frame and room to run on.
constexpr uint32_t CONTEXT_MIN_STACK = CONTEXT_FRAME_BYTES + 8192;

// Builds the first frame of a flow at the top of a stack area (at least CONTEXT_MIN_STACK bytes)
// and returns it: resuming it runs entry() on the rest of the area. Entry must never return.
ContextFrame* ContextFrameAtTop(void* stack, uint32_t size, void (*entry)());

// Saves the running flow into *save and resumes `to`; returns, in the saved flow, when a later
// switch resumes *save. With save null the running flow is abandoned (a task that ended) and the
// call does not return.
void ContextSwitch(ContextFrame* save, ContextFrame* to);

// Runs body() on the given stack area and returns here when body returns. Body may switch away
// and be resumed meanwhile (the slice sleeps inside it); it must not run on the area twice at once.
void ContextRunOnStack(void* stack, uint32_t size, void (*body)());

// Fills a stack area with a byte, the background against which a test reads how deep the stack
// was used. Under AddressSanitizer it first clears what flows that ran there earlier left marked.
void ContextFillStack(void* stack, uint32_t size, uint8_t fill);

// Bytes of the area, from its low end, that still hold the fill byte: what was never used.
uint32_t ContextStackUntouched(const void* stack, uint32_t size, uint8_t fill);
