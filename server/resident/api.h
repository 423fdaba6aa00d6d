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
// server/cvp/variable_calls.h.
#pragma once
#include <cstdint>

#include "platform/irq/interrupts.h"
#include "protocol/protocol.h"   // the signature, the function numbers and the parameter blocks

// Shared between function 20 and the server pass. The pass, near its end: when `done` is 0 and a
// block is pending, it has the mail sent with the four texts (subject and attachment may be null;
// by the MAIL task while the passes go on, see SendPendingMail), the outcome written into
// block->result and `done` set to 1. The caller's call is then answered (it was deferred, so other
// programs' calls went on meanwhile, a second mail getting -1) and the request cleared.
// The block and the texts were found in the caller's memory when the call was made and stay valid
// until then, also when the program has gone meanwhile.
struct MailRequestRecord {
    MailBlock* block;          // the pending block, null when none
    volatile uint16_t done;
    const char* recipient;
    const char* subject;
    const char* body;
    const char* attachment;
};
extern MailRequestRecord MailRequest;

// The INT 2Fh handler: any other AX goes to the handler it replaced, with every register as it
// came; AX = 0x28CC is answered by ApiDispatch with interrupts enabled.
void ApiHook(RegisterRecord* regs);
// The function BX with the other registers as they arrived: the value for AX.
uint16_t ApiDispatch(const RegisterRecord* regs);
// Hooks INT 2Fh (keeping the previous handler for the chain) and has the slots of a program whose
// connection ends freed. GoResident calls it before it opens the local program listener.
void ApiInstall();
