// The local program interface on the host: the resident server's end of INT 2Fh.
//
// A local program's "int 2Fh" is a call of its stub (int2f_stub.h), which sends the registers and
// the memory behind the function's far pointers over the Unix socket $OZNI_RUNDIR/int2f
// (OZNI_RUNDIR defaults to $XDG_RUNTIME_DIR/ozni, else /tmp/ozni-<uid>; the directory has mode
// 0700). A connecting process is accepted only with the server's own user id or root's, as the
// host reports the peer (SO_PEERCRED). Each complete call raises INT 2Fh through the vector table
// with the program's registers, and the handler reaches the program's memory through CallerText
// and CallerMemory; AX and the memory the handler may write go back to the program.
//
// CGI handlers of local programs run in those programs: LocalCallHandler sends the query to the
// program and waits (at most LOCAL_HANDLER_MS of host time) until its handler has returned,
// serving that program's calls to functions 0-13 meanwhile, so a reply given inside the handler
// is known when the wait ends. Calls above 13 made inside a handler (function 20 would wait for the
// very server pass that is calling) come back with AX unchanged.
//
// A call that waits for work the server does beside its passes (function 20: the mail) is not
// answered while it waits: its handler defers the answer (CallerDefer) and returns, the call's
// memory is kept as it is, and the other programs' calls are served meanwhile. Once the work is
// done, a later LocalCallsServe answers the call, with what the work wrote into its memory.
//
// A program whose connection ends, in the middle of a call or of its handler or between calls, is
// forgotten at once: the routine given to LocalCallsSetEndHandler is told, so that the server
// frees what the program registered.
//
// LOCAL_PROGRAMS programs may be connected at once. When all places are taken, a program that
// connects takes the place of the one that has sent no complete message for the longest time, if
// that is LOCAL_IDLE_MS or more and the server is not serving it; otherwise it is turned away. A
// connection the server ends so, without reading more of it, is told why first (WIRE_CLOSED), so
// that its stub knows the call on its way was not carried out.
//
// The machine loop calls LocalCallsServe whenever it runs and waits on LocalCallsWatchFd.
#pragma once
#include <cstdint>

constexpr int LOCAL_PROGRAMS = 32;         // programs connected at a time
constexpr int LOCAL_HANDLER_MS = 2000;     // the longest wait for a program's CGI handler
constexpr int LOCAL_IDLE_MS = 30000;       // a program silent so long gives its place up if needed

// Opens the listener (GoResident). False when the directory cannot be made ours or another
// server listens on the socket already.
bool LocalCallsStart();
// Accepts waiting programs, reads what they sent, and raises INT 2Fh for each complete call that
// waits, answering it; answers the deferred calls whose work is done. Returns at once when nothing
// waits. While a deferred call waits, each serve raises INT 8 when a new tick began, so that the
// slices doing its work run whoever calls the serve, as the call's own wait would (a test clock
// that advances at every wait is advanced a tick).
void LocalCallsServe();
// A descriptor that is readable while a program connects or sends, for the idle wait; -1 when the
// listener is not open.
int LocalCallsWatchFd();
// Closes every connection and the listener and removes the socket. A deferred call's memory stays
// kept until its work is done and a later serve has finished it (there is nobody to answer then).
void LocalCallsStop();

// While INT 2Fh serves a program's call: a NUL-terminated text of the program's memory wholly
// inside what the program sent, or null; `length` bytes of it (writable: memory the program gave
// for the server to fill), or null; the program (1..LOCAL_PROGRAMS), 0 outside a call.
const char* CallerText(uint32_t far);
uint8_t* CallerMemory(uint32_t far, uint32_t length, bool writable);
uint16_t CallerProgram();

// Calls the handler at far entry `entry` of program `program` with the query; true when the
// handler returned in time. False at once when the program is not connected.
bool LocalCallHandler(uint16_t program, uint32_t entry, const char* query);

// While INT 2Fh serves a program's own call (not one made inside its handler): the call is answered
// later. The handler returns at once and its AX is not sent; the transport keeps the call's memory
// (what CallerText and CallerMemory gave stays valid and writable) and serves other programs. At
// the first LocalCallsServe that finds *flag not 0 the call is the caller's again and `finish`
// runs, with CallerText and CallerMemory answering for it as before; its value is the AX the
// program gets, with the memory it gave to be filled as it is then. `finish` runs also when the
// program went meanwhile (its answer is dropped), so it may free what the call held. False when
// the call cannot be deferred (a call inside a handler, one raised by a test, or none): the
// handler waits itself then (WaitWithInterruptsEnabled).
bool CallerDefer(const volatile uint16_t* flag, uint16_t (*finish)());

// The wait of a call that runs until the server has done its work, when it cannot be deferred, and
// of a call that waits for a short while (another system's reply): until *flag is not 0, raising
// INT 8 at every new tick so that slices keep running the server pass. Between ticks it sleeps
// (what is held in the stack's transmit buffer goes out first). No other program is served
// meanwhile.
void WaitWithInterruptsEnabled(const volatile uint16_t* flag);

// The routine told when a program's connection ends (null: nobody).
void LocalCallsSetEndHandler(void (*ended)(uint16_t program));

// ---- Test interface -------------------------------------------------------------------------
// Raises INT 2Fh for a decoded call of `program` as the transport does, without a connection:
// the AX the program would get back.
struct LocalCall;
uint16_t LocalCallsRaiseForTest(LocalCall* call, uint16_t program);
// The peer's user id as the check reads it: null restores SO_PEERCRED. The reader returns false
// when it cannot tell, which refuses the peer.
void LocalCallsSetPeerReaderForTest(bool (*reader)(int fd, unsigned* uid));
// The silence after which a program gives its place up to another (0 restores LOCAL_IDLE_MS).
void LocalCallsSetIdleLimitForTest(int ms);
// Programs connected now.
int LocalProgramsConnected();
// The socket's host path ("" before LocalCallsStart).
const char* LocalCallsSocketPath();
