// The lift model driven second by second with the test clock.
#include <string>
#include <vector>
#include "server/core/clocks.h"
#include "server/vars/variable_calls.h"
#include "server/lift/lift.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/store_fixture.h"

class LiftTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform.SetUp();
        store.SetUp(1024);
        LiftReset();
        LiftStep();   // the first pass creates the variables
    }
    void TearDown() override {
        LiftRemove();
        // The five inputs stay.
        for (const char* name : {"CVP_INP0", "CVP_INP1", "CVP_INP2", "CVP_INP3", "CVP_INP4"}) DeleteVariable(name);
        EXPECT_EQ(StoreEntryAt(0), nullptr) << "LiftRemove left " << StoreEntryAt(0);
        LiftReset();
        store.TearDown();
        platform.TearDown();
    }
    // Moves the clock to the start of the given second and runs a pass.
    void StepAt(uint32_t second) {
        ClockAdvanceTicks(second * 18 - BiosTickCount());
        LiftStep();
    }
    // One more second, one more model step.
    void Second() { StepAt(SecondsNow() + 1); }
    std::string Value(const char* name) {
        char value[64];
        return GetVariable(name, value, sizeof value) == 0 ? value : "(missing)";
    }
    // Steps until the motor stops (at most 30 seconds); the positions seen on the way.
    std::vector<std::string> RunUntilStopped() {
        std::vector<std::string> positions;
        for (int i = 0; i < 30; i++) {
            Second();
            positions.push_back(Value("POS"));
            if (Value("MOTORUP") == "OFF" && Value("MOTORDN") == "OFF") break;
        }
        return positions;
    }
    PlatformFixture platform;
    StoreBuffer store;
};

TEST_F(LiftTest, FirstPassCreatesTheVariablesInOrder) {
    const char* expected[] = {"CVP_INP0=OFF", "CVP_INP1=OFF", "CVP_INP2=OFF", "CVP_INP3=OFF", "CVP_INP4=OFF",
                              "FLOOR1=ON",    "FLOOR2=OFF",   "FLOOR3=OFF",   "CALL1=OFF",    "CALL2=OFF",
                              "CALL3=OFF",    "MOTORUP=OFF",  "MOTORDN=OFF",  "HOURSSRUN=0",  "NUMOP=0",
                              "POS=0"};
    for (int i = 0; i < 16; i++) EXPECT_STREQ(StoreEntryAt(static_cast<int16_t>(i)), expected[i]) << i;
    EXPECT_EQ(StoreEntryAt(16), nullptr);
    // Nothing moves without a call, however many seconds pass.
    for (int i = 0; i < 5; i++) Second();
    EXPECT_EQ(Value("POS"), "0");
    EXPECT_EQ(Value("NUMOP"), "0");
}

TEST_F(LiftTest, ExistingVariablesKeepTheirValues) {
    LiftRemove();
    LiftReset();
    CreateVariable("CALL3", "ON");   // pressed before the model started
    LiftStep();
    EXPECT_EQ(Value("CALL3"), "ON");
    EXPECT_EQ(Value("MOTORUP"), "ON");   // and answered in the first step
}

TEST_F(LiftTest, CallToFloorThreeDrivesUpPastFloorTwo) {
    SetVariable("CALL3", "ON");
    Second();
    EXPECT_EQ(Value("FLOOR1"), "OFF");
    EXPECT_EQ(Value("MOTORUP"), "ON");
    EXPECT_EQ(Value("POS"), "0");   // the start takes a step of its own
    std::vector<std::string> seen;
    for (int i = 0; i < 10; i++) {
        Second();
        seen.push_back(Value("POS"));
        if (Value("POS") == "10") {
            EXPECT_EQ(Value("CVP_INP1"), "ON");   // the sensor of floor 2 ...
            EXPECT_EQ(Value("MOTORUP"), "ON");    // ... but no call there: the lift passes
            EXPECT_EQ(Value("FLOOR2"), "OFF");
        }
        if (Value("POS") == "12") {
            EXPECT_EQ(Value("CVP_INP1"), "OFF");
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"2", "4", "6", "8", "10", "12", "14", "16", "18", "20"}));
    EXPECT_EQ(Value("MOTORUP"), "OFF");
    EXPECT_EQ(Value("NUMOP"), "1");
    EXPECT_EQ(Value("FLOOR3"), "ON");
    EXPECT_EQ(Value("CALL3"), "OFF");
    EXPECT_EQ(Value("CVP_INP2"), "ON");
    Second();   // standing: nothing more happens
    EXPECT_EQ(Value("POS"), "20");
    EXPECT_EQ(Value("NUMOP"), "1");
}

TEST_F(LiftTest, FloorOneCallIsServedBeforeFloorThree) {
    // To floor 2 first.
    SetVariable("CALL2", "ON");
    Second();
    EXPECT_EQ(RunUntilStopped(), (std::vector<std::string>{"2", "4", "6", "8", "10"}));
    EXPECT_EQ(Value("FLOOR2"), "ON");
    EXPECT_EQ(Value("CALL2"), "OFF");
    // Both calls while standing at floor 2: CALL1 wins.
    SetVariable("CALL1", "ON");
    SetVariable("CALL3", "ON");
    Second();
    EXPECT_EQ(Value("MOTORDN"), "ON");
    EXPECT_EQ(Value("FLOOR2"), "OFF");
    EXPECT_EQ(RunUntilStopped(), (std::vector<std::string>{"8", "6", "4", "2", "0"}));
    EXPECT_EQ(Value("FLOOR1"), "ON");
    EXPECT_EQ(Value("CALL1"), "OFF");
    EXPECT_EQ(Value("CALL3"), "ON");
    // Then CALL3; a CALL2 pressed on the way up, past floor 2, waits until the lift stops.
    Second();
    EXPECT_EQ(Value("MOTORUP"), "ON");
    for (int i = 0; i < 6; i++) Second();
    ASSERT_EQ(Value("POS"), "12");
    SetVariable("CALL2", "ON");
    EXPECT_EQ(RunUntilStopped(), (std::vector<std::string>{"14", "16", "18", "20"}));
    EXPECT_EQ(Value("FLOOR3"), "ON");
    EXPECT_EQ(Value("NUMOP"), "3");
    Second();
    EXPECT_EQ(Value("MOTORDN"), "ON");
    EXPECT_EQ(RunUntilStopped(), (std::vector<std::string>{"18", "16", "14", "12", "10"}));
    EXPECT_EQ(Value("FLOOR2"), "ON");
    EXPECT_EQ(Value("CALL2"), "OFF");
}

TEST_F(LiftTest, CallToTheFloorWhereTheLiftStandsOnlyResetsIt) {
    SetVariable("CALL2", "ON");
    Second();
    RunUntilStopped();
    ASSERT_EQ(Value("NUMOP"), "1");
    SetVariable("CALL2", "ON");
    Second();
    EXPECT_EQ(Value("CALL2"), "OFF");
    EXPECT_EQ(Value("MOTORUP"), "OFF");
    EXPECT_EQ(Value("MOTORDN"), "OFF");
    EXPECT_EQ(Value("FLOOR2"), "ON");
    EXPECT_EQ(Value("NUMOP"), "1");
    Second();
    EXPECT_EQ(Value("POS"), "10");
}

TEST_F(LiftTest, StepsOncePerSecondOnly) {
    SetVariable("CALL3", "ON");
    Second();
    Second();
    ASSERT_EQ(Value("POS"), "2");
    for (int i = 0; i < 17; i++) {   // the other ticks of this second
        ClockAdvanceTicks(1);
        LiftStep();
    }
    EXPECT_EQ(Value("POS"), "2");
}

TEST_F(LiftTest, HoursRunCountsAfterTheFirstHour) {
    uint32_t mark = SecondsNow();   // the model's hour mark, set by the first pass
    StepAt(mark + 3600);            // an hour exactly is not yet over
    EXPECT_EQ(Value("HOURSSRUN"), "0");
    StepAt(mark + 3601);
    EXPECT_EQ(Value("HOURSSRUN"), "9474");
    StepAt(mark + 3601 + 3600);
    EXPECT_EQ(Value("HOURSSRUN"), "9474");
    StepAt(mark + 3601 + 3601);
    EXPECT_EQ(Value("HOURSSRUN"), "9475");
}

TEST_F(LiftTest, DeletedFloorSensorLetsTheLiftFallThrough) {
    SetVariable("CALL2", "ON");
    Second();
    RunUntilStopped();
    DeleteVariable("CVP_INP0");
    SetVariable("CALL1", "ON");
    Second();
    std::vector<std::string> seen;
    for (int i = 0; i < 7; i++) {
        Second();
        seen.push_back(Value("POS"));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"8", "6", "4", "2", "0", "-2", "-4"}));
    EXPECT_EQ(Value("MOTORDN"), "ON");
    EXPECT_EQ(Value("CALL1"), "ON");
    EXPECT_EQ(Value("NUMOP"), "1");
    CreateVariable("CVP_INP0", "OFF");   // for the fixture's clean-up
}
