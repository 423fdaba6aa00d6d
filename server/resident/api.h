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

constexpr uint16_t API_SIGNATURE = 0x28CC;

constexpr uint16_t API_CGI_REGISTER = 0;       // 0 registered, 1 failed
constexpr uint16_t API_CGI_UNREGISTER = 1;     // 0 done, 1 no such name
constexpr uint16_t API_CGI_REPLY_FILE = 2;     // 0 accepted, 1 refused
constexpr uint16_t API_CGI_REPLY_BUFFER = 3;   // 0 accepted, 1 refused
constexpr uint16_t API_VAR_CREATE = 10;        // the store's codes
constexpr uint16_t API_VAR_DELETE = 11;
constexpr uint16_t API_VAR_SET = 12;           // also -1 for a non-empty host
constexpr uint16_t API_VAR_GET = 13;
constexpr uint16_t API_SEND_MAIL = 20;         // the build with mail only

#pragma pack(push, 1)
// The parameter block of functions 10-13, 14 bytes.
struct ApiBlock {
    uint32_t name;    // far pointer to the variable name
    uint32_t value;   // far pointer to the value (10, 12) or to the caller's output buffer (13)
    uint16_t size;    // size of the output buffer in bytes (13)
    uint32_t host;    // far pointer to a host text: empty means this server (12, 13); always a text
};
// The parameter block of function 20, 18 bytes.
struct MailBlock {
    uint32_t recipient;
    uint32_t subject;      // null or empty: no Subject header
    uint32_t body;         // lines separated by CR, LF or CR LF
    uint32_t attachment;   // null: a plain message
    int16_t result;        // written by the server: 0, a mail code, or -1 when a mail was pending
};
#pragma pack(pop)
static_assert(sizeof(ApiBlock) == 14, "ApiBlock is laid out as the callers build it");
static_assert(sizeof(MailBlock) == 18, "MailBlock is laid out as the callers build it");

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
