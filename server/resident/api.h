// The local program interface: INT 2Fh with AX = API_SIGNATURE and the function number in BX.
//
// Registers in: AX 0x28CC; BX the function (compared unsigned); DX:CX a CGI name (functions 0-3)
// or a parameter block (10-13, 20); ES:DI the handler entry (0), the reply file path (2) or the
// reply data (3); SI the reply length (3). Out: AX the result; SI, DI, BP and DS are kept. A call
// that no server answers leaves AX = 0x28CC, and so does every function number that has no
// function. Far pointers are stored as the offset word followed by the segment word; texts are
// NUL-terminated. The caller's memory is reached through the platform (CallerText, CallerMemory),
// which only answers for memory the caller really handed over: a block or text that is not there
// gets AX = 0x28CC, nothing done.
//
// The in-server calls with the same store operations (the lift model's) are in
// server/vars/variable_calls.h.
#pragma once
#include <cstdint>

#include "platform/irq/interrupts.h"
#include "protocol/protocol.h"   // the signature, the function numbers and the parameter blocks

// The INT 2Fh handler: any other AX goes to the handler it replaced, with every register as it
// came; AX = 0x28CC is answered by ApiDispatch with interrupts enabled.
void ApiHook(RegisterRecord* regs);
// The function BX with the other registers as they arrived: the value for AX.
uint16_t ApiDispatch(const RegisterRecord* regs);
// Hooks INT 2Fh (keeping the previous handler for the chain) and has the slots of a program whose
// connection ends freed. GoResident calls it before it opens the local program listener.
void ApiInstall();
