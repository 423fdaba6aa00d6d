// Background residency: going resident, the timer, DOS-idle and critical-error hooks, and the
// slices in which the WEB task runs the server pass.
//
// A slice starts at a timer tick when DOS is not busy and no slice runs, or at any DOS idle call
// when no slice runs. At its start MAIN (the interrupted program) sleeps maxTickSlice ticks (0
// counts as 1; the milliseconds are formed in 16 bits, so values above 1191 wrap) and WEB runs.
// The slice ends when WEB finishes a pass (it wakes MAIN, which outranks IDLE) or yields once
// MAIN's wake tick has come; a pass that is not finished goes on in the next slice where it
// yielded. Ticks that fall inside a slice only chain. All of this follows from the hooks, TaskSleep
// and WebTaskBody below; nothing else decides when the server runs.
#pragma once
#include <cstdint>

#include "platform/irq/interrupts.h"

constexpr uint32_t WEB_STACK_SIZE = 65536;    // the machine's 2048 bytes are too few for host calls
constexpr uint32_t SLICE_STACK_SIZE = 16384;  // a slice only sleeps on it (256 bytes on the machine)
constexpr uint8_t WEB_STACK_FILL = 0x42;      // the background of the high-water mark

extern volatile uint8_t* InDosFlag;  // the DOS busy byte
extern uint16_t SliceBusy;           // 1 while a WebSlice runs: the hooks start no nested slice
extern int16_t MainTaskId;           // MAIN's identifier, taken right after creating WEB
extern char* VarBuffer;              // the variable store's memory, placed by GoResident
extern uint8_t WebStack[WEB_STACK_SIZE];
extern uint8_t SliceStack[SLICE_STACK_SIZE];

// Hooks, tasks, the variable buffer, terminate and stay resident. Never returns.
[[noreturn]] void GoResident();

void TimerHook(RegisterRecord* regs);          // INT 8: chains, then may run a slice
void IdleHook(RegisterRecord* regs);           // INT 28h: chains, then may run a slice
void WebSlice();                               // lends the processor to WEB
void CriticalErrorHook(RegisterRecord* regs);  // INT 24h during a slice: fail the call (AL = 3)
void WebTaskBody();                            // server passes for ever, each ending the slice

// ---- Test interface -------------------------------------------------------------------------
// GoResident up to terminate and stay resident; returns the paragraphs it would keep.
uint16_t ResidentInstall();
// The pass WEB runs (ServerPass unless a test gives another; null restores it).
void ResidentSetPassForTest(int (*pass)());
