// A local program's INT 2Fh on the host: the stub that carries a call to the resident server over
// the Unix socket $OZNI_RUNDIR/int2f (see local_wire.h) and brings the answer back.
//
// Far pointers. The program's memory is named by 16:16 far pointers, as on the machine: FarPointer
// gives one for `length` bytes at a host address. Behind it lies a table of FAR_WINDOWS windows of
// 64 KiB over the program's memory: a range that fits a window already open gets a pointer into
// it, any other opens a window just below it, taking over the window used longest ago when all
// are open. A pointer stays good until its window is taken over, which needs all the other
// windows used after the last use of its own; the stub resolves a call's pointers when the call is
// made, so a pointer made just before its call is good. The window's number changes with each
// takeover, so an outdated pointer names nothing (the call is refused, INT2F_BAD_POINTER) instead
// of memory that came in its place. A range gets the whole of what the server reads, so that no
// text or block is cut by the end of its segment: a text to its NUL, a block to its size.
//
// The functions. For the multiplex signature 0x28CC the stub knows which functions carry
// pointers, as a DOS extender does: the CGI name at DX:CX (0-3), the reply path at ES:DI (2), SI
// bytes of reply data at ES:DI (3), the ApiBlock at DX:CX with its name, value and host texts
// (10-13), function 13's buffer (sent as room to fill; written back only when AX is 0), and the
// MailBlock of function 20 with its texts (its result field is written back). Other calls carry
// registers only. A pointer a function needs that names nothing, or a text that does not end
// inside its segment, keeps the call from being made at all.
//
// CGI handlers. FarEntry gives the far entry of a handler routine of the program (ES:DI of
// function 0), FAR_ENTRIES routines at most. The server calls it back through the connection; the
// stub runs it on the thread that reads the connection, the stand-in for "called from the
// server's task at any point of the program's code". Calls the handler makes meanwhile are served
// at once, as the server waits for the handler. A handler call that comes while a handler still
// runs (the server stops waiting for one after a while) runs once that one has returned.
//
// The connection is made at the first call, and again at the next call after it ended. When it
// ends its reading thread and descriptor go with it. The CGI names that the server registered for
// the program (function 0 answered 0, and not unregistered since) are kept, INT2F_NAMES of them:
// on each new connection they are registered again before anything else is sent, and while the
// program holds any, a connection that ended is made again in the background (after 0.1 s,
// growing to 5 s), so that a restarted server serves them again without the program doing
// anything. A name the new server refuses is forgotten.
//
// No answer: the call comes back with every register unchanged, so AX stays 0x28CC, and the
// result says why.
#pragma once
#include <cstdint>

#include "platform/irq/interrupts.h"

constexpr int FAR_WINDOWS = 256;
constexpr int FAR_ENTRIES = 16;
constexpr int INT2F_NAMES = 8;

// What became of a call.
constexpr int INT2F_ANSWERED = 0;      // the registers hold the server's answer
constexpr int INT2F_NO_SERVER = 1;     // no server listens on the socket
constexpr int INT2F_FULL = 2;          // the server has no place for another program
constexpr int INT2F_REFUSED = 3;       // the server or the host refused this process the socket
constexpr int INT2F_BAD_POINTER = 4;   // a pointer the function needs names no memory, or the
                                       // server found the call's memory malformed
constexpr int INT2F_TOO_LARGE = 5;     // the call's memory exceeds what one call carries
constexpr int INT2F_LOST = 6;          // the connection ended before the answer: the call may or
                                       // may not have been carried out

int Int2fCall(RegisterRecord* regs);

// A far pointer to `length` bytes at p (0 for null, or when the range exceeds a segment).
uint32_t FarPointer(const void* p, uint32_t length);
// A far pointer to a text with its NUL.
uint32_t FarText(const char* text);
// The host address a far pointer from FarPointer names, or null (also for an outdated one).
void* FarHost(uint32_t far);

typedef void (*FarHandler)(const char* query);
// The far entry of a handler routine (0 when the table is full); the same routine keeps its entry.
uint32_t FarEntry(FarHandler handler);

// Waits until the next tick, about 55 ms: the pause of a call repeated until the server's pass
// has done its part.
void Int2fPause();

// ---- Test interface -------------------------------------------------------------------------
// Ends the connection as if the program had ended (its CGI names are forgotten too), and waits
// until the connection's reader has stopped.
void Int2fDisconnectForTest();
