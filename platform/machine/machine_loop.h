// The machine while a resident program runs: the stand-in for whatever program runs in the
// foreground, on behalf of which interrupts arrive.
//
// The loop runs as MAIN. Each new tick raises INT 8 (the timer); each local program's call raises
// INT 2Fh (the registered serve routine does it); after any of this it raises INT 28h, as DOS does
// while the foreground program waits for a key; and with nothing to do it halts (CpuHalt) until a
// host event or the next tick, so it never spins and what the stack holds back in its transmit
// buffer goes out before it waits. A turn that lasted into the next tick (a busy server used its
// slice up) is followed by the next at once. Its registers are zero: the foreground asks nothing.
//
// The local program interface's transport is registered here rather than linked in, so that the
// machine runs with and without it:
//     MachineLoopSetLocalCalls(LocalCallsServe, LocalCallsWatchFd);
#pragma once

// Runs until SIGINT or SIGTERM has arrived (MachineCatchStopSignals), then returns.
void MachineLoop();
// One turn of the loop: INT 8 for a new tick, the local calls, INT 28h, the halt unless the turn
// lasted into the next tick.
void MachineLoopRound();
// Raises INT 8 when a tick began since the last one it raised (and remembers that tick). For
// waits inside MAIN that must keep the slices running, such as a local call waiting for the server.
void MachineRaiseTick();

// The transport of local programs' calls: serve raises INT 2Fh for each complete call that waits
// and answers it, returning at once when none waits; watchFd gives a host descriptor whose
// readability ends the halt, or -1. Null routines: no local calls.
void MachineLoopSetLocalCalls(void (*serve)(), int (*watchFd)());

// atStop runs once as the loop ends on SIGINT or SIGTERM, in MAIN, with every task stopped at a call
// of the kernel: the resident program's last word before the host ends it (null: nothing).
void MachineLoopSetStopHook(void (*atStop)());

// From now on SIGINT and SIGTERM end the loop (at its next turn; a halt ends at once).
void MachineCatchStopSignals();
bool MachineStopRequested();

// ---- Test interface -------------------------------------------------------------------------
// Forgets the tick last raised, the registration and a stop request.
void MachineLoopResetForTest();
