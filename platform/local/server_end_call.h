// One call of a local program as the server received it: its registers and the pieces of the
// program's memory that came with it, and the decoder that builds it from a message (see
// local_wire.h). The decoder is the only reader of the program's bytes; everything after it sees
// the program's memory only through LocalCallText and LocalCallMemory, which answer only for bytes
// that were received (or given as writable room), so no far pointer reaches past them.
#pragma once
#include <cstdint>

#include "platform/irq/interrupts.h"
#include "platform/local/wire_format.h"

struct LocalPiece {
    uint32_t far;       // where the program's memory starts (segment:offset)
    uint32_t start;     // its copy in LocalCall.memory
    uint16_t length;
    uint8_t flags;      // WIRE_IN, WIRE_OUT
};

struct LocalCall {
    uint8_t kind;       // WIRE_CALL, WIRE_NESTED_CALL, WIRE_HANDLER_DONE
    RegisterRecord regs;
    uint8_t pieceCount;
    LocalPiece pieces[WIRE_PIECES];
    uint32_t bodyLength;   // bytes of the message body, received into memory from its start
    uint8_t memory[WIRE_CALL_MEMORY];
};

// The header's fields: false when the kind is unknown, the piece count or body length is beyond
// the limits, or a handler's end carries a body.
bool LocalDecodeHeader(const uint8_t* header, LocalCall* call);
// The body, which lies in call->memory[0, bodyLength): true when it is exactly the pieces the
// header announced, each with a length above 0, known flags and all its bytes, and the writable
// room fits behind it. Writable room starts zeroed.
bool LocalDecodeBody(LocalCall* call);

// A NUL-terminated text wholly inside one piece, or null.
const char* LocalCallText(LocalCall* call, uint32_t far);
// `length` bytes inside one piece (writable only when `writable` and the piece is WIRE_OUT), or
// null; a length of 0 always gives null.
uint8_t* LocalCallMemory(LocalCall* call, uint32_t far, uint32_t length, bool writable);
