// The decoder of local program calls and the look-up of the memory they carry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/local/server_end_call.h"
#include "protocol/protocol.h"

namespace {

// A call put together from its header fields and body bytes, decoded; false when refused.
bool Decode(LocalCall* call, uint8_t kind, uint8_t count, const std::string& body) {
    // Bytes not set below stay zero, so a decoded call differs from an empty one only in kind,
    // count, signature and body length.
    uint8_t header[WIRE_CALL_HEADER] = {};
    header[0] = kind;
    header[1] = count;
    WirePut16(header + 2, API_SIGNATURE);
    WirePut32(header + 20, static_cast<uint32_t>(body.size()));
    // The header must pass before the copy: its check refuses a body length above
    // WIRE_CALL_MEMORY, which is what keeps the memcpy inside call->memory.
    if (!LocalDecodeHeader(header, call)) return false;
    memcpy(call->memory, body.data(), body.size());
    return LocalDecodeBody(call);
}

// One piece as sent: far address at offset 0, length at 4, flags at 6, then the bytes. The length
// is written as given, not taken from `bytes`, so a WIRE_OUT piece can ask for 8 bytes and send
// none.
std::string Piece(uint32_t far, uint16_t length, uint8_t flags, const std::string& bytes) {
    uint8_t head[WIRE_PIECE_HEADER];
    WirePut32(head, far);
    WirePut16(head + 4, length);
    head[6] = flags;
    return std::string(reinterpret_cast<char*>(head), sizeof head) + bytes;
}

LocalCall g_call;

TEST(LocalCallDecoder, HeadersOutsideTheLimitsAreRefused) {
    uint8_t header[WIRE_CALL_HEADER] = {};
    struct Row {
        uint8_t kind, count;
        uint32_t body;
        bool ok;
        const char* why;
    };
    const Row rows[] = {
        {WIRE_CALL, 0, 0, true, "registers only"},
        {WIRE_NESTED_CALL, WIRE_PIECES, WIRE_CALL_MEMORY, true, "at the limits"},
        {WIRE_CALL, WIRE_PIECES + 1, 10, false, "one piece too many"},
        {WIRE_CALL, 1, WIRE_CALL_MEMORY + 1, false, "a body beyond the call's memory"},
        {WIRE_HANDLER_DONE, 1, 0, false, "a handler's end carries nothing"},
        {0, 0, 0, false, "kind 0"},
        {WIRE_REFUSED, 0, 0, false, "a kind the server sends, not receives"},
    };
    // The signature at offset 2 stays zero in each row, so the accepted rows also show that the
    // header step does not depend on it.
    for (const Row& r : rows) {
        header[0] = r.kind;
        header[1] = r.count;
        WirePut32(header + 20, r.body);
        EXPECT_EQ(LocalDecodeHeader(header, &g_call), r.ok) << r.why;
    }
}

TEST(LocalCallDecoder, TextsAndMemoryAreFoundOnlyInsideWhatWasSent) {
    // A far address has the segment in its high half: 0x20000100 is 2000h:0100h, and this piece
    // covers offsets 100h to 103h. The explicit 4 keeps the NUL, at which a plain literal would
    // end.
    const std::string body = Piece(0x20000100, 4, WIRE_IN, std::string("abc\0", 4)) +
                             Piece(0x20000200, 3, WIRE_IN, "xyz") +
                             Piece(0x30000000, 8, WIRE_OUT, "");
    ASSERT_TRUE(Decode(&g_call, WIRE_CALL, 3, body));
    EXPECT_STREQ(LocalCallText(&g_call, 0x20000100), "abc");
    // A look-up may start inside a piece: offset 102h leaves "c" and the NUL.
    EXPECT_STREQ(LocalCallText(&g_call, 0x20000102), "c");
    EXPECT_EQ(LocalCallText(&g_call, 0x20000200), nullptr);   // no NUL inside the piece
    EXPECT_EQ(LocalCallText(&g_call, 0x200000FF), nullptr);   // just before a piece
    EXPECT_EQ(LocalCallText(&g_call, 0x21000100), nullptr);   // another segment
    EXPECT_EQ(LocalCallText(&g_call, 0x20000104), nullptr);   // just after
    // 100h + 4 ends exactly at the piece's end, 104h; starting at 101h would need 105h.
    EXPECT_NE(LocalCallMemory(&g_call, 0x20000100, 4, false), nullptr);
    EXPECT_EQ(LocalCallMemory(&g_call, 0x20000101, 4, false), nullptr);   // runs past its piece
    EXPECT_EQ(LocalCallMemory(&g_call, 0x20000100, 4, true), nullptr);    // not given to fill
    EXPECT_EQ(LocalCallMemory(&g_call, 0x20000100, 0, false), nullptr);
    uint8_t* room = LocalCallMemory(&g_call, 0x30000000, 8, true);
    ASSERT_NE(room, nullptr);
    // The explicit 8 compares the NULs too.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(room), 8), std::string(8, '\0'));   // zeroed
}

}  // namespace
