// A local program's INT 2Fh on the host: the stub that carries a call to the resident server over
// the Unix socket $OZNI_RUNDIR/int2f (see local_wire.h) and brings the answer back.
//
// Far pointers. The program's memory is named by 16:16 far pointers, as on the machine: FarPointer
// gives one for a host address (a fixed table of 64 KiB windows over the program's memory,
// FAR_WINDOWS of them; 0 when the table is full), and the stub finds the memory behind them again
// when it sends a call. For the multiplex signature 0x28CC it knows which functions carry pointers,
// as a DOS extender does: the CGI name at DX:CX (0-3), the reply path at ES:DI (2), SI bytes of
// reply data at ES:DI (3), the ApiBlock at DX:CX with its name, value and host texts (10-13),
// function 13's buffer (sent as room to fill; written back only when AX is 0), and the MailBlock
// of function 20 with its texts (its result field is written back). Other calls carry registers
// only.
//
// CGI handlers. FarEntry gives the far entry of a handler routine of the program (ES:DI of
// function 0). The server calls it back through the connection; the stub runs it on its listener
// thread, the stand-in for "called from the server's task at any point of the program's code".
// Calls the handler makes meanwhile are served at once, as the server waits for the handler. A
// handler call that comes while a handler still runs (the server stops waiting for one after a
// while) runs once that one has returned.
//
// No server listening: the call comes back with every register unchanged, so AX stays 0x28CC.
// The connection is made at the first call, and again after the server went away.
#pragma once
#include <cstdint>

#include "platform/irq/interrupts.h"

constexpr int FAR_WINDOWS = 256;
constexpr int FAR_ENTRIES = 16;

void Int2fCall(RegisterRecord* regs);

// A far pointer to `length` bytes at p (0 for null); the whole range lies in one segment.
uint32_t FarPointer(const void* p, uint32_t length = 1);
// The host address a far pointer from FarPointer names, or null.
void* FarHost(uint32_t far);

typedef void (*FarHandler)(const char* query);
// The far entry of a handler routine (0 when the table is full); the same routine keeps its entry.
uint32_t FarEntry(FarHandler handler);

// ---- Test interface -------------------------------------------------------------------------
// Ends the connection as if the program had ended, and waits until the listener has stopped.
void Int2fDisconnectForTest();
