// The messages between a local program's INT 2Fh stub and the resident server, on the Unix socket
// $OZNI_RUNDIR/int2f. Both ends run on the same host; numbers are little-endian all the same, so a
// message reads the same on every host.
//
// A call (program -> server): a 24-byte header, then the pieces of the program's memory that the
// function's far pointers name.
//
//   offset 0  kind: WIRE_CALL (the program's own code), WIRE_NESTED_CALL (made inside a CGI
//             handler while the server waits for it), WIRE_HANDLER_DONE (the handler returned)
//          1  piece count, at most WIRE_PIECES
//          2  AX BX CX DX SI DI BP DS ES, 16 bits each
//         20  body length in bytes, at most WIRE_CALL_MEMORY
//
//   piece:  far pointer (32 bits: offset word, segment word), length (16 bits, above 0),
//           flags (8 bits: WIRE_IN, WIRE_OUT or both), then `length` bytes when WIRE_IN is set.
//           A WIRE_OUT piece is memory the server may write (function 13's buffer, function 20's
//           block); the reply carries it back.
//
// A reply or a handler call (server -> program): an 8-byte header, then the body.
//
//   offset 0  kind: WIRE_REPLY, WIRE_NESTED_REPLY, WIRE_HANDLER, WIRE_REFUSED (the call was
//             malformed: nothing was called), WIRE_CLOSED (the server ends the connection without
//             reading more of it, so no call still on its way is carried out)
//          1  piece count (replies); the kind of call refused (WIRE_REFUSED); why the connection
//             ends (WIRE_CLOSED: WIRE_FULL, WIRE_NOT_ALLOWED, WIRE_IDLE)
//          2  AX (replies)
//          4  body length
//
//   reply body:    for each WIRE_OUT piece of the call, in order: far pointer, length, bytes.
//   handler body:  the handler's far entry (32 bits), then the decoded query and its NUL.
#pragma once
#include <cstdint>

constexpr uint8_t WIRE_CALL = 1;
constexpr uint8_t WIRE_NESTED_CALL = 2;
constexpr uint8_t WIRE_HANDLER_DONE = 3;

constexpr uint8_t WIRE_REPLY = 1;
constexpr uint8_t WIRE_NESTED_REPLY = 2;
constexpr uint8_t WIRE_HANDLER = 3;
constexpr uint8_t WIRE_REFUSED = 4;
constexpr uint8_t WIRE_CLOSED = 5;

constexpr uint8_t WIRE_FULL = 1;          // every program's place is taken
constexpr uint8_t WIRE_NOT_ALLOWED = 2;   // a process of another user
constexpr uint8_t WIRE_IDLE = 3;          // no call for a while, and another program needed the place

constexpr uint8_t WIRE_IN = 1;
constexpr uint8_t WIRE_OUT = 2;

constexpr int WIRE_CALL_HEADER = 24;
constexpr int WIRE_REPLY_HEADER = 8;
constexpr int WIRE_PIECE_HEADER = 7;
constexpr int WIRE_PIECES = 8;
// Room for a call's pieces: function 13's largest buffer (65535 bytes) beside its texts, or
// function 3's largest reply (32767 bytes).
constexpr uint32_t WIRE_CALL_MEMORY = 69632;

inline void WirePut16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void WirePut32(uint8_t* p, uint32_t v) {
    WirePut16(p, static_cast<uint16_t>(v));
    WirePut16(p + 2, static_cast<uint16_t>(v >> 16));
}
inline uint16_t WireGet16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t WireGet32(const uint8_t* p) {
    return static_cast<uint32_t>(WireGet16(p)) | static_cast<uint32_t>(WireGet16(p + 2)) << 16;
}

// A far pointer as memory holds it: offset in the low half, segment in the high half.
inline uint32_t FarPointerOf(uint16_t segment, uint16_t offset) {
    return static_cast<uint32_t>(segment) << 16 | offset;
}
inline uint16_t FarSegment(uint32_t far) { return static_cast<uint16_t>(far >> 16); }
inline uint16_t FarOffset(uint32_t far) { return static_cast<uint16_t>(far & 0xFFFF); }

// The socket in the run directory (DosRunDirName); false when the path does not fit `size`.
bool LocalSocketPath(char* out, unsigned size);
