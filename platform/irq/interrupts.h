// The interrupt vector table, raising interrupts, and interrupt masking.
//
// The platform keeps a vector table of 256 entries: get and set a vector, raise an interrupt with
// a register record. Disabling interrupts defers raises until they are enabled again. The system
// uses masking as its lock around short critical regions (the variable store).
#pragma once
#include <cstdint>

void DisableInterrupts();   // cli
void EnableInterrupts();    // sti: interrupts raised meanwhile run now
bool InterruptsEnabled();
