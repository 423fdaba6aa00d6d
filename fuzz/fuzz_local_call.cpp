// A local program's call as the server receives it on the local program socket: the 24-byte
// header and the body, decoded and, when the decoder takes it, raised as INT 2Fh through ApiHook
// the way the transport does.
//
// Each input starts from the same state: a 1024-byte store with a few variables (guard bytes
// behind it), empty watch and CGI tables, a mail already pending and calls on other systems held
// (so that functions 20, 12 and 13 answer at once instead of waiting for a server pass), INT 2Fh
// hooked.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_platform.h"
#include "platform/irq/interrupts.h"
#include "platform/local/server_end_call.h"
#include "platform/local/server_end_transport.h"
#include "server/vars/var_store.h"
#include "server/cvp/watch.h"
#include "server/http/cgi_registry.h"
#include "server/mail/mail.h"
#include "server/resident/api.h"
#include "server/resident/remote_vars.h"

namespace {

constexpr uint16_t STORE_SIZE = 1024;
constexpr size_t STORE_GUARD = 16;
constexpr char GUARD_BYTE = 0x5A;
constexpr uint16_t PROGRAM = 1;

char StoreBytes[STORE_SIZE + STORE_GUARD];
MailBlock PendingMail;
LocalCall Call;
uint8_t Before[WIRE_CALL_MEMORY];

void ResetState() {
    memset(StoreBytes, GUARD_BYTE, sizeof StoreBytes);
    StoreSetBuffer(StoreBytes, STORE_SIZE);
    WatchReset();
    CgiReset();
    StoreCreate("LAMP", "ON");
    StoreCreate("EMPTY", "");
    MailRequest = MailRequestRecord{};
    MailRequest.block = &PendingMail;
    RemoteCallsHold(true);
}

// Every piece lies inside the call's memory; the bytes of one that came with the call lie inside
// the body that was received.
void CheckPieces() {
    for (int i = 0; i < Call.pieceCount; ++i) {
        const LocalPiece& p = Call.pieces[i];
        FUZZ_CHECK(p.length > 0);
        FUZZ_CHECK(p.start + p.length <= WIRE_CALL_MEMORY);
        if (p.flags & WIRE_IN) FUZZ_CHECK(p.start + p.length <= Call.bodyLength);
        FUZZ_CHECK(FarOffset(p.far) + static_cast<uint32_t>(p.length) <= 0x10000);
    }
}

// A byte the server may write belongs to a piece the program gave for filling.
bool Writable(uint32_t at) {
    for (int i = 0; i < Call.pieceCount; ++i) {
        const LocalPiece& p = Call.pieces[i];
        if ((p.flags & WIRE_OUT) && at >= p.start && at < p.start + p.length) return true;
    }
    return false;
}

// The answer is one the function can give.
void CheckAnswer(uint16_t function, uint16_t ax) {
    int16_t code = static_cast<int16_t>(ax);
    if (ax == API_SIGNATURE) return;   // no function, or memory the program did not hand over
    if (function <= API_CGI_REPLY_BUFFER) {
        FUZZ_CHECK(ax == 0 || ax == 1);
    } else if (function >= API_VAR_CREATE && function <= API_VAR_GET) {
        FUZZ_CHECK(code == CVP_OK || code == CVP_REMOTE_HOST || code == CVP_NOT_FOUND ||
                   code == CVP_NO_ROOM || code == CVP_TOO_LONG || code == CVP_EXISTS ||
                   code == CVP_BAD_NAME || code == CVP_NAME_TOO_LONG || code == CVP_BUSY);
    } else {
        FUZZ_CHECK(function == API_SEND_MAIL && code == -1);   // the pending mail refuses it
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzPlatformStart();
    InterruptsResetForTest();
    ApiInstall();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < WIRE_CALL_HEADER) return 0;
    ResetState();
    if (!LocalDecodeHeader(data, &Call)) return 0;
    // The body as far as it came; a call whose body has not all come is never decoded.
    size_t body = size - WIRE_CALL_HEADER;
    if (body < Call.bodyLength) return 0;
    memcpy(Call.memory, data + WIRE_CALL_HEADER, Call.bodyLength);
    if (!LocalDecodeBody(&Call)) return 0;
    CheckPieces();
    if (Call.kind == WIRE_HANDLER_DONE) return 0;
    uint32_t used = Call.bodyLength;
    for (int i = 0; i < Call.pieceCount; ++i)
        if (Call.pieces[i].start + Call.pieces[i].length > used) used = Call.pieces[i].start + Call.pieces[i].length;
    memcpy(Before, Call.memory, used);
    uint16_t ax = LocalCallsRaiseForTest(&Call, PROGRAM);
    if (Call.regs.ax == API_SIGNATURE) CheckAnswer(Call.regs.bx, ax);
    else FUZZ_CHECK(ax == Call.regs.ax);   // another multiplex number: chained, unchanged
    for (uint32_t at = 0; at < used; ++at)
        if (Call.memory[at] != Before[at]) FUZZ_CHECK(Writable(at));
    // The store's buffer holds packed entries and its guard bytes are intact.
    for (size_t i = STORE_SIZE; i < sizeof StoreBytes; ++i) FUZZ_CHECK(StoreBytes[i] == GUARD_BYTE);
    FUZZ_CHECK(InterruptsEnabled());
    FUZZ_CHECK(CgiSlotsInUse() <= CGI_SLOTS);
    return 0;
}
