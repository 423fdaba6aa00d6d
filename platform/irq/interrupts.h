// The interrupt vector table, raising interrupts, and interrupt masking.
//
// The platform keeps a vector table of 256 entries: get and set a vector, raise an interrupt with
// a register record. Disabling interrupts defers raises until they are enabled again. The system
// uses masking as its lock around short critical regions (the variable store).
//
// On the host a vector is a handler function plus the bytes found at its entry point (a driver's
// signature such as "PKT DRVR" at offset 3 is read there). A vector with neither is 0:0.
//
// Far pointers on the host. A real-mode handler returns a far pointer in a register pair (DS:SI,
// ES:DI). A host address does not fit 32 bits, so a handler that returns memory stores its host
// address in the record's `farData` as well; the segment and offset registers then carry no
// meaning. Far routines whose addresses sit inside such memory (a driver's configuration block)
// are 32-bit tokens (offset in the low half, segment in the high half, as DOS stores a far
// pointer) made by FarRoutineAddress and called through CallFarRoutine.
//
// The previous handlers of 8, 28h and 2Fh are the platform's: they do nothing (2Fh leaves AX
// unchanged, so "no program answered"), so a hook can always chain to what it replaced.
#pragma once
#include <cstdint>

void DisableInterrupts();   // cli
void EnableInterrupts();    // sti: interrupts raised meanwhile run now
bool InterruptsEnabled();

constexpr uint16_t FLAG_CARRY = 0x0001;
constexpr uint16_t FLAG_ZERO = 0x0040;
constexpr uint16_t FLAG_INTERRUPT = 0x0200;

// The registers handed to and returned by a handler. AH/AL and the like are the halves of AX.
struct RegisterRecord {
    uint16_t ax, bx, cx, dx, si, di, bp, ds, es, flags;
    const void* farData;   // host address of the memory a returned far pointer names, or null
};
inline uint8_t RegHigh(uint16_t r) { return static_cast<uint8_t>(r >> 8); }
inline uint8_t RegLow(uint16_t r) { return static_cast<uint8_t>(r & 0xFF); }
inline uint16_t RegPair(uint8_t high, uint8_t low) { return static_cast<uint16_t>(high << 8 | low); }

typedef void (*InterruptHandler)(RegisterRecord* regs);

struct InterruptVector {
    InterruptHandler handler;   // null together with entry: the vector is 0:0
    const uint8_t* entry;       // bytes at the handler's entry point, or null
    uint16_t entryLength;       // how many bytes of entry may be read
};

constexpr int VECTOR_COUNT = 256;

InterruptVector GetVector(uint8_t vector);
void SetVector(uint8_t vector, InterruptVector value);
bool VectorIsNull(uint8_t vector);

// A software interrupt (the INT instruction): runs the handler now whatever the mask says, as the
// processor does. Returns false when the vector is 0:0 (nothing ran, the record is unchanged).
bool CallInterrupt(uint8_t vector, RegisterRecord* regs);

// A hardware interrupt request (the timer, a device): runs the handler now when interrupts are
// enabled; while they are disabled it is remembered (one request per vector, as an interrupt
// controller keeps it, with a copy of the record) and runs at EnableInterrupts, in vector order.
// A deferred request's results are not returned to the raiser.
void RaiseInterrupt(uint8_t vector, RegisterRecord* regs);

// Far routines (see the top comment). FAR_ROUTINES tokens at most; a full table gives 0, and
// calling 0 or an unknown token runs nothing and returns false.
constexpr int FAR_ROUTINES = 16;
uint32_t FarRoutineAddress(InterruptHandler routine);
bool CallFarRoutine(uint32_t address, RegisterRecord* regs);

// ---- Test interface -------------------------------------------------------------------------
// Every vector back to the platform's start-up table (8, 28h, 2Fh as above, all others 0:0),
// interrupts enabled, nothing deferred, no far routine tokens.
void InterruptsResetForTest();
