// The decoder of a local program's call and the look-up of its memory.
#include "platform/local/server_end_call.h"

#include <cstring>

bool LocalDecodeHeader(const uint8_t* header, LocalCall* call) {
    uint8_t kind = header[0];
    if (kind != WIRE_CALL && kind != WIRE_NESTED_CALL && kind != WIRE_HANDLER_DONE) return false;
    uint8_t pieces = header[1];
    uint32_t bodyLength = WireGet32(header + 20);
    if (pieces > WIRE_PIECES || bodyLength > WIRE_CALL_MEMORY) return false;
    if (kind == WIRE_HANDLER_DONE && (pieces != 0 || bodyLength != 0)) return false;
    call->kind = kind;
    call->pieceCount = pieces;
    call->bodyLength = bodyLength;
    RegisterRecord& r = call->regs;
    r = RegisterRecord{};
    r.ax = WireGet16(header + 2);
    r.bx = WireGet16(header + 4);
    r.cx = WireGet16(header + 6);
    r.dx = WireGet16(header + 8);
    r.si = WireGet16(header + 10);
    r.di = WireGet16(header + 12);
    r.bp = WireGet16(header + 14);
    r.ds = WireGet16(header + 16);
    r.es = WireGet16(header + 18);
    r.flags = FLAG_INTERRUPT;
    return true;
}

bool LocalDecodeBody(LocalCall* call) {
    uint32_t at = 0;                        // next unread byte of the body
    uint32_t room = call->bodyLength;       // writable room is laid out behind the body
    for (int i = 0; i < call->pieceCount; ++i) {
        if (call->bodyLength - at < WIRE_PIECE_HEADER) return false;
        LocalPiece& piece = call->pieces[i];
        piece.far = WireGet32(call->memory + at);
        piece.length = WireGet16(call->memory + at + 4);
        piece.flags = call->memory[at + 6];
        at += WIRE_PIECE_HEADER;
        if (piece.length == 0 || piece.flags == 0 || (piece.flags & ~(WIRE_IN | WIRE_OUT)) != 0)
            return false;
        // A piece may not run past the end of its segment, as real-mode memory cannot.
        if (static_cast<uint32_t>(FarOffset(piece.far)) + piece.length > 0x10000) return false;
        if (piece.flags & WIRE_IN) {
            if (call->bodyLength - at < piece.length) return false;
            piece.start = at;
            at += piece.length;
        } else {
            if (WIRE_CALL_MEMORY - room < piece.length) return false;
            piece.start = room;
            memset(call->memory + room, 0, piece.length);
            room += piece.length;
        }
    }
    return at == call->bodyLength;
}

// The piece that holds [far, far + length), or null.
static LocalPiece* PieceOf(LocalCall* call, uint32_t far, uint32_t length) {
    uint16_t segment = FarSegment(far);
    uint32_t offset = FarOffset(far);
    for (int i = 0; i < call->pieceCount; ++i) {
        LocalPiece& piece = call->pieces[i];
        uint32_t first = FarOffset(piece.far);
        if (FarSegment(piece.far) != segment || offset < first) continue;
        if (offset - first + length <= piece.length) return &piece;
    }
    return nullptr;
}

const char* LocalCallText(LocalCall* call, uint32_t far) {
    LocalPiece* piece = PieceOf(call, far, 1);
    if (piece == nullptr) return nullptr;
    uint32_t skip = FarOffset(far) - FarOffset(piece->far);
    const uint8_t* text = call->memory + piece->start + skip;
    if (memchr(text, 0, piece->length - skip) == nullptr) return nullptr;
    return reinterpret_cast<const char*>(text);
}

uint8_t* LocalCallMemory(LocalCall* call, uint32_t far, uint32_t length, bool writable) {
    if (length == 0) return nullptr;
    LocalPiece* piece = PieceOf(call, far, length);
    if (piece == nullptr || (writable && !(piece->flags & WIRE_OUT))) return nullptr;
    return call->memory + piece->start + (FarOffset(far) - FarOffset(piece->far));
}
