// The vector table, the interrupt mask and the far routine tokens.
#include "platform/irq/interrupts.h"

namespace {

// The previous handlers of 8, 28h and 2Fh that hooks chain to: nothing happens.
void PlatformTimer(RegisterRecord*) {}
void PlatformDosIdle(RegisterRecord*) {}
void PlatformMultiplex(RegisterRecord*) {}   // AX unchanged: no program answered

// FAR_ROUTINE_SEGMENT:index*4 is the token of far routine `index`.
constexpr uint16_t FAR_ROUTINE_SEGMENT = 0xF100;

struct InterruptState {
    // vectors: one entry per interrupt number, written by SetVector (hooks, driver stand-ins).
    InterruptVector vectors[VECTOR_COUNT];
    // deferred: hardware requests raised while masked, one per vector; run by EnableInterrupts.
    bool deferred[VECTOR_COUNT];
    RegisterRecord deferredRegs[VECTOR_COUNT];
    int deferredCount;   // vectors marked in deferred: an enable with none waiting scans nothing
    // farRoutines: slot i is the routine behind token FAR_ROUTINE_SEGMENT:i*4; full gives token 0.
    InterruptHandler farRoutines[FAR_ROUTINES];
    bool enabled;
    bool ready;
};

InterruptState g_irq;

void Reset() {
    for (int v = 0; v < VECTOR_COUNT; ++v) {
        g_irq.vectors[v] = InterruptVector{nullptr, nullptr, 0};
        g_irq.deferred[v] = false;
    }
    g_irq.deferredCount = 0;
    g_irq.vectors[0x08].handler = PlatformTimer;
    g_irq.vectors[0x28].handler = PlatformDosIdle;
    g_irq.vectors[0x2F].handler = PlatformMultiplex;
    for (InterruptHandler& routine : g_irq.farRoutines) routine = nullptr;
    g_irq.enabled = true;
    g_irq.ready = true;
}

void EnsureReady() {
    if (!g_irq.ready) Reset();
}

}  // namespace

void DisableInterrupts() {
    EnsureReady();
    g_irq.enabled = false;
}

void EnableInterrupts() {
    EnsureReady();
    g_irq.enabled = true;
    if (g_irq.deferredCount == 0) return;   // the usual end of a short masked region
    // A deferred handler may mask again; what it raises then waits for its own enable.
    for (int v = 0; v < VECTOR_COUNT && g_irq.enabled && g_irq.deferredCount > 0; ++v) {
        if (!g_irq.deferred[v]) continue;
        g_irq.deferred[v] = false;
        g_irq.deferredCount--;
        RegisterRecord regs = g_irq.deferredRegs[v];
        CallInterrupt(static_cast<uint8_t>(v), &regs);
    }
}

bool InterruptsEnabled() {
    EnsureReady();
    return g_irq.enabled;
}

InterruptVector GetVector(uint8_t vector) {
    EnsureReady();
    return g_irq.vectors[vector];
}

void SetVector(uint8_t vector, InterruptVector value) {
    EnsureReady();
    g_irq.vectors[vector] = value;
}

bool VectorIsNull(uint8_t vector) {
    EnsureReady();
    return g_irq.vectors[vector].handler == nullptr && g_irq.vectors[vector].entry == nullptr;
}

bool CallInterrupt(uint8_t vector, RegisterRecord* regs) {
    EnsureReady();
    InterruptHandler handler = g_irq.vectors[vector].handler;
    if (handler == nullptr) return false;
    handler(regs);
    return true;
}

void RaiseInterrupt(uint8_t vector, RegisterRecord* regs) {
    EnsureReady();
    if (g_irq.enabled) {
        CallInterrupt(vector, regs);
        return;
    }
    if (!g_irq.deferred[vector]) g_irq.deferredCount++;
    g_irq.deferred[vector] = true;
    g_irq.deferredRegs[vector] = *regs;
}

uint32_t FarRoutineAddress(InterruptHandler routine) {
    EnsureReady();
    if (routine == nullptr) return 0;
    for (int i = 0; i < FAR_ROUTINES; ++i) {
        if (g_irq.farRoutines[i] == nullptr) g_irq.farRoutines[i] = routine;
        if (g_irq.farRoutines[i] == routine)
            return static_cast<uint32_t>(FAR_ROUTINE_SEGMENT) << 16 | static_cast<uint32_t>(i * 4);
    }
    return 0;
}

bool CallFarRoutine(uint32_t address, RegisterRecord* regs) {
    EnsureReady();
    if (address >> 16 != FAR_ROUTINE_SEGMENT) return false;
    uint32_t offset = address & 0xFFFF;
    if (offset % 4 != 0 || offset / 4 >= static_cast<uint32_t>(FAR_ROUTINES)) return false;
    InterruptHandler routine = g_irq.farRoutines[offset / 4];
    if (routine == nullptr) return false;
    routine(regs);
    return true;
}

void InterruptsResetForTest() { Reset(); }
