// The timer's tick, which ends every halt, as the halt sees it.
//
// On the machine the timer interrupts at each tick and a halted processor wakes; the BIOS counts
// those ticks. On the host the BIOS clock (platform/bios/bios_clock.cpp) stands in for the timer
// and defines these calls, and the halt waits for the next tick through them, so that the halt
// knows the timer alone and nothing of the BIOS above it.
#pragma once
#include <cstdint>

// Host milliseconds until the next tick begins (for waits that must wake at each tick); at least 1
// on the host-driven clock.
// A manual clock never moves by itself: without auto-advance this is one nominal tick (55 ms) so
// that a wait still wakes now and then; with auto-advance it is 0, because the wait (CpuHalt)
// advances the clock instead of sleeping.
int ClockMsToNextTick();

// ---- Test interface -------------------------------------------------------------------------
// A manual clock moves only when it is advanced; with auto-advance set (ClockSetManual), every
// host wait that would block until the next tick advances it by one tick instead.
void ClockAdvanceTicks(uint32_t ticks);
bool ClockAutoAdvance();   // manual mode with auto-advance set
