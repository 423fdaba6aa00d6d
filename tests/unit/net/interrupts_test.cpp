// The vector table, masking, and far routine tokens.
#include <gtest/gtest.h>

#include "platform/irq/interrupts.h"
#include "protocol/protocol.h"

namespace {

// Call counts shared by the handlers and the tests: CountA adds to slot 0, CountB to slot 1.
int g_calls[4];
// Written by CountA alone and not cleared in SetUp, so it means something only after CountA has
// run in the same test.
uint16_t g_lastAx;

void CountA(RegisterRecord* r) {
    ++g_calls[0];
    g_lastAx = r->ax;
    r->bx = 0xBEEF;
}
void CountB(RegisterRecord*) { ++g_calls[1]; }

class InterruptsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests may end with their handlers still installed, so the table is reset on both sides
        // of each one.
        InterruptsResetForTest();
        for (int& c : g_calls) c = 0;
    }
    void TearDown() override { InterruptsResetForTest(); }
};

}  // namespace

TEST_F(InterruptsTest, StartUpTableChainsToThePlatformAndLeavesAxOfTheMultiplex) {
    for (int v : {TIMER_VECTOR, DOS_IDLE_VECTOR, MULTIPLEX_VECTOR})
        EXPECT_FALSE(VectorIsNull(static_cast<uint8_t>(v))) << v;
    EXPECT_TRUE(VectorIsNull(0x60));
    RegisterRecord r = {};
    r.ax = API_SIGNATURE;
    EXPECT_TRUE(CallInterrupt(MULTIPLEX_VECTOR, &r));
    EXPECT_EQ(r.ax, API_SIGNATURE) << "no program answered";
    EXPECT_FALSE(CallInterrupt(0x60, &r)) << "0:0 runs nothing";
}

TEST_F(InterruptsTest, SetVectorReplacesAndReturnsTheEntry) {
    static const uint8_t bytes[] = {1, 2, 3};
    InterruptVector previous = GetVector(MULTIPLEX_VECTOR);
    SetVector(MULTIPLEX_VECTOR, InterruptVector{CountA, bytes, 3});
    RegisterRecord r = {};
    r.ax = 0x1234;
    EXPECT_TRUE(CallInterrupt(MULTIPLEX_VECTOR, &r));
    EXPECT_EQ(g_calls[0], 1);
    EXPECT_EQ(r.bx, 0xBEEF) << "results come back in the record";
    // Compares the pointer, not the bytes: the entry handed back must be this very array.
    EXPECT_EQ(GetVector(MULTIPLEX_VECTOR).entry, bytes);
    SetVector(MULTIPLEX_VECTOR, previous);
    EXPECT_TRUE(CallInterrupt(MULTIPLEX_VECTOR, &r));
    // Still 1 after the second call, so the restored entry ran and not CountA.
    EXPECT_EQ(g_calls[0], 1);
}

TEST_F(InterruptsTest, MaskedRaisesWaitForEnableOncePerVectorInVectorOrder) {
    SetVector(0x70, InterruptVector{CountA, nullptr, 0});
    SetVector(TIMER_VECTOR, InterruptVector{CountB, nullptr, 0});
    DisableInterrupts();
    EXPECT_FALSE(InterruptsEnabled());
    RegisterRecord r = {};
    r.ax = 1;
    RaiseInterrupt(0x70, &r);
    r.ax = 2;
    RaiseInterrupt(0x70, &r);   // the controller keeps one request per line
    RaiseInterrupt(0x08, &r);
    EXPECT_EQ(g_calls[0] + g_calls[1], 0);
    // Runs CountB at once but leaves the pending 0x08 request in place: the count is 1 here and 2
    // after enabling.
    CallInterrupt(0x08, &r);    // a software interrupt is not masked
    EXPECT_EQ(g_calls[1], 1);
    EnableInterrupts();
    EXPECT_EQ(g_calls[0], 1);
    EXPECT_EQ(g_calls[1], 2);
    // CountB does not store AX, so this 2 comes from CountA's one deferred run; the first
    // request's 1 was replaced.
    EXPECT_EQ(g_lastAx, 2) << "the latest request's registers";
    RaiseInterrupt(0x70, &r);
    EXPECT_EQ(g_calls[0], 2) << "enabled: at once";
}

TEST_F(InterruptsTest, FarRoutineTokensCallTheirRoutinesOnly) {
    uint32_t a = FarRoutineAddress(CountA);
    uint32_t b = FarRoutineAddress(CountB);
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(FarRoutineAddress(CountA), a) << "one token per routine";
    RegisterRecord r = {};
    EXPECT_TRUE(CallFarRoutine(b, &r));
    EXPECT_EQ(g_calls[1], 1);
    EXPECT_FALSE(CallFarRoutine(0, &r));
    EXPECT_FALSE(CallFarRoutine(b + 1, &r));
    EXPECT_FALSE(CallFarRoutine(b + 0x40, &r)) << "past the table";
    // The only call counted is the one through b: neither taking tokens nor the three refused
    // calls ran a routine.
    EXPECT_EQ(g_calls[0] + g_calls[1], 1);
}
