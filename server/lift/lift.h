// The built-in three-floor lift model on control variables.
//
// Call buttons (CALL1..CALL3) are variables that anyone may set to "ON"; the model writes the floor
// sensors (CVP_INP0..2), floor lamps (FLOOR1..3), motor (MOTORUP, MOTORDN), position (POS, 0 at
// floor 1, 10 at floor 2, 20 at floor 3), stops (NUMOP) and hours run (HOURSSRUN). It works only
// through the in-server variable calls and ignores their results: a refused set is simply lost.
#pragma once

void LiftStep();     // first step of every server pass; one model step per new second
void LiftRemove();   // end of the foreground run: deletes the model's variables
void LiftReset();    // back to uninitialised (tests)
