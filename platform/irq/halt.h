// Waiting for the next interrupt (the processor's HLT).
//
// On DOS the server's waiting loops poll; on the host they block here until something could have
// changed: a host descriptor that a platform piece registered becomes readable (a packet arrived,
// a key was pressed) or the next clock tick begins. Nothing in the system measures time finer than
// a tick, so behaviour is unchanged and an idle server uses almost no processor time.
#pragma once
#include <cstdint>

// Blocks until a registered descriptor is readable, the pending check says work is waiting, a
// signal arrives, or the next tick begins. With the test clock in auto-advance mode it does not
// sleep: when nothing is ready it advances the clock one tick and returns. A manual clock without
// auto-advance never ticks by itself, so there the wait ends after one nominal tick of host time.
void CpuHalt();

// The wait of one blocking socket call: ends when host descriptor `fd` is readable (or writable
// when `forWrite`) or at the next tick; the registered descriptors and the pending check do not
// end it.
void CpuHaltOn(int fd, bool forWrite);

// Registers (or removes) a host descriptor whose readability ends a halt. Fixed table of
// HALT_MAX_FDS entries, room for the stack's arrived connections (up to 128 at once) beside the
// listening and datagram sockets and the keyboard; registering beyond it is ignored (the halt
// then still ends at each tick).
constexpr int HALT_MAX_FDS = 192;
void HaltWatchFd(int fd);
void HaltUnwatchFd(int fd);

// What the last idle wait saw, for the look that follows it: false when that wait watched `fd`
// and found nothing on it; true otherwise (unknown counts as maybe). The answer is given once: a
// second look or any later wait makes it true again, so a descriptor is never passed over for
// longer than one look after a wait that saw it quiet, however long the pass between took.
// Anything that arrived after that wait ends the next one at once, so nothing is lost, and a
// caller that acts only on true saves the host call that would have found nothing. (No clock is
// read for it: the one look is the bound.)
bool HaltMayBeReady(int fd);

// The number of waits (idle or of one socket call) begun so far, wrapping (past 0, never 0 once
// a wait began): two equal readings mean the machine did not wait in between.
uint32_t HaltWaitsBegun();

// A check that the halt makes before blocking: true means work is already waiting (for example a
// connection that the stack took over but nobody accepted yet), so the halt returns at once, after
// a look at the registered descriptors that does not wait (HaltMayBeReady tells what it saw).
void HaltSetPendingCheck(bool (*pending)());

// ---- Test interface -------------------------------------------------------------------------
// Descriptors registered now, so that a test can check the table is back to free.
int HaltWatchCount();
