// The lift model: initialisation, one step per second, and the motor's moves.
#include "server/lift/lift.h"
#include <cstdint>
#include "server/core/clocks.h"
#include "server/vars/variable_calls.h"

namespace {

enum Motor : uint16_t { MOTOR_STOPPED = 0, MOTOR_UP = 1, MOTOR_DOWN = 2 };

constexpr int16_t POSITION_STEP = 2;
constexpr int16_t FLOOR_POSITION[4] = {0, 0, 10, 20};   // by floor 1..3
constexpr uint32_t SECONDS_PER_HOUR = 3600;
constexpr uint32_t HOURS_AT_START = 9473;

const char* const FLOOR_LAMP[4] = {nullptr, "FLOOR1", "FLOOR2", "FLOOR3"};

// The model's state, kept in the server rather than in variables.
struct LiftState {
    uint16_t initialised;
    uint16_t motor;          // Motor
    uint16_t floor;          // 1..3: the last floor reached
    int16_t position;
    uint32_t operations;     // stops
    uint32_t hours;
    uint32_t lastSecond;
    uint32_t hourMark;       // SecondsNow at the last hour counted
};

const LiftState LIFT_START = {0, MOTOR_STOPPED, 1, 0, 0, HOURS_AT_START, 0, 0};
LiftState Lift = LIFT_START;

// The model's variables with the values they are created with, in the order of creation.
struct LiftVariable {
    const char* name;
    const char* initial;
    bool removed;            // deleted at the end of the foreground run
};
const LiftVariable LIFT_VARIABLES[] = {
    {"CVP_INP0", "OFF", false}, {"CVP_INP1", "OFF", false}, {"CVP_INP2", "OFF", false},
    {"CVP_INP3", "OFF", false}, {"CVP_INP4", "OFF", false},
    {"FLOOR1", "ON", true},     {"FLOOR2", "OFF", true},    {"FLOOR3", "OFF", true},
    {"CALL1", "OFF", true},     {"CALL2", "OFF", true},     {"CALL3", "OFF", true},
    {"MOTORUP", "OFF", true},   {"MOTORDN", "OFF", true},   {"HOURSSRUN", "0", true},
    {"NUMOP", "0", true},       {"POS", "0", true},
};

void LiftInit() {
    Lift.initialised = 1;
    Lift.hourMark = SecondsNow();
    // A variable that exists already keeps its value.
    for (const LiftVariable& v : LIFT_VARIABLES) CreateVariable(v.name, v.initial);
}

void LiftStartUp() {
    SetVariable(FLOOR_LAMP[Lift.floor], "OFF");
    Lift.motor = MOTOR_UP;
    SetVariable("MOTORUP", "ON");
}

void LiftStartDown() {
    SetVariable(FLOOR_LAMP[Lift.floor], "OFF");
    Lift.motor = MOTOR_DOWN;
    SetVariable("MOTORDN", "ON");
}

void LiftStop() {
    Lift.motor = MOTOR_STOPPED;
    SetVariable("MOTORUP", "OFF");
    SetVariable("MOTORDN", "OFF");
    Lift.operations++;
    SetVariableNumber("NUMOP", static_cast<int32_t>(Lift.operations));
    SetVariable(FLOOR_LAMP[Lift.floor], "ON");
}

void LiftMove() {
    Lift.position = static_cast<int16_t>(Lift.position + (Lift.motor == MOTOR_UP ? POSITION_STEP : -POSITION_STEP));
    SetVariableNumber("POS", Lift.position);
    // The floor sensors: on at their floor's position, all off between floors.
    if (Lift.position == FLOOR_POSITION[1]) {
        SetVariable("CVP_INP0", "ON");
    } else if (Lift.position == FLOOR_POSITION[2]) {
        SetVariable("CVP_INP1", "ON");
    } else if (Lift.position == FLOOR_POSITION[3]) {
        SetVariable("CVP_INP2", "ON");
    } else {
        SetVariable("CVP_INP0", "OFF");
        SetVariable("CVP_INP1", "OFF");
        SetVariable("CVP_INP2", "OFF");
    }
}

// A standing lift looks at the calls, first match only.
void AnswerCalls() {
    if (VariableIsOn("CALL1")) {
        if (Lift.floor == 1) SetVariable("CALL1", "OFF");
        else LiftStartDown();
    } else if (VariableIsOn("CALL2")) {
        if (Lift.floor == 1) LiftStartUp();
        else if (Lift.floor == 2) SetVariable("CALL2", "OFF");
        else LiftStartDown();
    } else if (VariableIsOn("CALL3")) {
        if (Lift.floor == 3) SetVariable("CALL3", "OFF");
        else LiftStartUp();
    }
}

// A running lift moves, then all three sensors are looked at; floor 2 stops only on its call.
void Run() {
    LiftMove();
    if (VariableIsOn("CVP_INP0")) {
        Lift.floor = 1;
        LiftStop();
        SetVariable("CALL1", "OFF");
    }
    if (VariableIsOn("CVP_INP1")) {
        Lift.floor = 2;
        if (VariableIsOn("CALL2")) {
            LiftStop();
            SetVariable("CALL2", "OFF");
        }
    }
    if (VariableIsOn("CVP_INP2")) {
        Lift.floor = 3;
        LiftStop();
        SetVariable("CALL3", "OFF");
    }
}

}  // namespace

void LiftStep() {
    // The first pass creates the model's variables.
    if (!Lift.initialised) LiftInit();
    // At most one step per second.
    uint32_t now = SecondsNow();
    if (now == Lift.lastSecond) return;
    Lift.lastSecond = now;
    // A standing lift answers a call; a running one moves a step.
    if (Lift.motor == MOTOR_STOPPED) AnswerCalls();
    else Run();
    // The hours run.
    if (now > Lift.hourMark + SECONDS_PER_HOUR) {
        Lift.hourMark = SecondsNow();
        Lift.hours++;
        SetVariableNumber("HOURSSRUN", static_cast<int32_t>(Lift.hours));
    }
}

void LiftRemove() {
    for (const LiftVariable& v : LIFT_VARIABLES) {
        if (v.removed) DeleteVariable(v.name);
    }
}

void LiftReset() { Lift = LIFT_START; }
